// SPDX-License-Identifier: MIT
import { checkUpdate, downloadAndInstall, relaunch, websiteBaseUrl } from './bridge.js';
import { updateDownloadTracker, updateFailureMessage, updatingText } from './logic.js';

// The update check started before the page was first drawn, waiting for the start sequence to take it.
let earlyCheck = null;

// Sends the update check right away, before the page is drawn, so the answer is already on its way when the start
// sequence runs; the start sequence then waits on this check instead of sending another one. The check is the
// first thing the page asks for either way, so the order of what it asks does not change.
export function startUpdateCheck() {
  if (earlyCheck) return;
  earlyCheck = checkUpdate();
  // A failed check is silent; the start sequence sees the failure when it takes the check.
  earlyCheck.catch(() => {});
}

function takeUpdateCheck() {
  const check = earlyCheck ?? checkUpdate();
  earlyCheck = null;
  return check;
}

// The self-update step that opens the start sequence: check for a newer launcher and, when there is one, download,
// install and restart into it while the splash shows the status. Resolves to "restarted" when the restart was
// requested (the start sequence ends there) and to "continue" otherwise; a failed check is silent, a failed
// update closes the splash and leaves its message in the info line.
export async function runSelfUpdateStep({ setUpdateStatus, setInfo, setUpdatePercent = () => {} }) {
  let update;
  try {
    update = await takeUpdateCheck();
  } catch {
    return 'continue';
  }
  if (!update) return 'continue';

  const version = update.version;
  setUpdateStatus(updatingText(version));
  const track = updateDownloadTracker(version);
  try {
    await downloadAndInstall((ev) => {
      const text = track(ev);
      if (text === undefined) return;
      setUpdateStatus(text);
      setUpdatePercent(track.percent());
    });
    await relaunch();
    return 'restarted';
  } catch (failure) {
    setUpdateStatus(null);
    setUpdatePercent(null);
    setInfo(updateFailureMessage(version, failure, websiteBaseUrl()));
    return 'continue';
  }
}
