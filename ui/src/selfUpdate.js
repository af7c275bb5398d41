// SPDX-License-Identifier: MIT
import { checkUpdate, downloadAndInstall, relaunch, websiteBaseUrl } from './bridge.js';
import { updateDownloadTracker, updateFailureMessage, updatingText } from './logic.js';

// The self-update step that opens the start sequence: check for a newer launcher and, when there is one, download,
// install and restart into it while the splash shows the status. Resolves to "restarted" when the restart was
// requested (the start sequence ends there) and to "continue" otherwise; a failed check is silent, a failed
// update closes the splash and leaves its message in the info line.
export async function runSelfUpdateStep({ setUpdateStatus, setInfo }) {
  let update;
  try {
    update = await checkUpdate();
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
      if (text !== undefined) setUpdateStatus(text);
    });
    await relaunch();
    return 'restarted';
  } catch (failure) {
    setUpdateStatus(null);
    setInfo(updateFailureMessage(version, failure, websiteBaseUrl()));
    return 'continue';
  }
}
