// SPDX-License-Identifier: MIT
// Pure rules of the page: which screen shows, what the home screen derives from the state, and the texts of the
// self-update step. Kept free of React so they can be tested as tables.

const GIB = 1073741824;
const MIB = 1048576;

// True when the account state names a signed-in account.
export function isSignedIn(authState) {
  return Boolean(authState && typeof authState.email === 'string' && authState.email !== '');
}

// The saved accounts in the order the native side sent them, or none before the first answer.
export function accountsOf(authState) {
  return (authState && Array.isArray(authState.accounts)) ? authState.accounts : [];
}

// Which screen the page draws: "splash", "roster", "signin" or "home"; the first rule that matches wins.
export function chooseScreen({ updateStatus, authState, addingAccount }) {
  if (updateStatus !== null && updateStatus !== undefined) return 'splash';
  if (!isSignedIn(authState) || addingAccount) {
    return accountsOf(authState).length > 0 && !addingAccount ? 'roster' : 'signin';
  }
  return 'home';
}

// A byte count as display text: whole megabytes below one gibibyte, gigabytes with one decimal from there.
export function formatSize(bytes) {
  // Anything that is not a positive number (including NaN) reads as nothing downloaded yet.
  if (!(bytes > 0)) return '0 MB';
  const gib = bytes / GIB;
  // toFixed picks the larger neighbour on an exact half, so halves round upward as the display wants.
  if (gib >= 1) return `${gib.toFixed(1)} GB`;
  return `${Math.round(bytes / MIB)} MB`;
}

// Whole percent of done over total, capped at 100; null when the total is unknown.
export function percentOf(done, total) {
  if (!(total > 0)) return null;
  return Math.min(100, Math.round((done * 100) / total));
}

// The phases whose counts are bytes fetched: the game's archive and the content files.
const DOWNLOAD_PHASES = ['download', 'content'];

// The phases that work on the disk alone (checking the game's files, an install checking what it already has,
// moving them), with their labels.
const SLOW_PHASES = { verify: 'Checking files…', check: 'Checking the files already here…', move: 'Moving the game…' };

// True for the progress event that ends a download: its count has reached the size.
export function completesDownload(progress) {
  return Boolean(progress && DOWNLOAD_PHASES.includes(progress.phase) && progress.total > 0 &&
    progress.downloaded >= progress.total);
}

// The install progress block: the bar's percent (null draws the sweeping bar) and the label under it.
export function progressView(progress) {
  const percent = percentOf(progress.downloaded, progress.total);
  let label;
  const slow = SLOW_PHASES[progress.phase];
  if (slow) label = percent !== null ? `${slow} ${percent}%` : slow;
  else if (progress.phase === 'install') label = 'Installing…';
  else if (percent !== null) {
    label = `Downloading ${percent}% · ${formatSize(progress.downloaded)} / ${formatSize(progress.total)}`;
  } else label = 'Downloading…';
  return { percent, label };
}

// What the home screen derives from the account state and the manifest.
export function homeView(authState, manifest) {
  const installed = Boolean(authState && authState.game_installed);
  const installedVersion = (authState && authState.installed_version != null) ? authState.installed_version : null;
  const latestVersion = manifest ? manifest.version : null;
  const needsInstall = !installed;
  // A plain text comparison: any difference, an unknown installed version included, asks for an update.
  const needsUpdate = installed && latestVersion !== null && installedVersion !== latestVersion;
  const canPlay = installed && !needsUpdate;

  let versionText = latestVersion !== null ? `Latest ${latestVersion}` : 'Checking…';
  if (installedVersion) versionText += ` · installed ${installedVersion}`;
  else if (installed) versionText += ' · installed';

  return { installed, installedVersion, latestVersion, needsInstall, needsUpdate, canPlay, versionText };
}

// Label of the Install or Update button; after a pause it offers to resume until an install completes.
export function installLabel({ busy, paused = false, needsUpdate, manifest }) {
  if (busy) return 'Working…';
  if (paused) return 'Resume';
  if (needsUpdate) return 'Update';
  return manifest ? `Install · ${formatSize(manifest.sizeBytes)}` : 'Install';
}

// The bare host of the website base URL, as the self-update failure message names it.
export function bareHost(baseUrl) {
  try {
    return new URL(baseUrl).hostname;
  } catch {
    // Not an absolute URL: drop whatever scheme and path it has by hand.
    return String(baseUrl).replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/[/?#:].*$/, '');
  }
}

// The splash text while the new launcher downloads, before the first progress event.
export function updatingText(version) {
  return `Updating launcher to ${version}…`;
}

// Keeps the download counters of the self-update step and turns each download event into the splash text
// (undefined when the event changes nothing). `track.percent()` is the bar's percent: null (the sweeping bar)
// until the download's size and a first part of it are known, 100 once it has finished.
export function updateDownloadTracker(version) {
  let downloaded = 0;
  let total = 0;
  let percent = null;
  const track = (ev) => {
    switch (ev && ev.event) {
      case 'Started': {
        const length = ev.data ? ev.data.contentLength : null;
        total = length == null ? 0 : length;
        return undefined;
      }
      case 'Progress': {
        downloaded += ev.data.chunkLength;
        const shown = total !== 0 ? Math.min(100, Math.round((downloaded * 100) / total)) : 0;
        percent = total !== 0 ? shown : null;
        return `Updating launcher to ${version}… ${shown}%`;
      }
      case 'Finished':
        if (percent !== null) percent = 100;
        return 'Restarting…';
      default:
        return undefined;
    }
  };
  track.percent = () => percent;
  return track;
}

// The info text when a found update could not be applied. Errors raised in the page carry their message; the
// native side's plain-text failures are not shown to the user.
export function updateFailureMessage(version, failure, websiteBase) {
  const reason = failure instanceof Error ? failure.message : 'unknown error';
  return `Launcher update to ${version} couldn't be applied (${reason}). ` +
    `Continuing with the current version — reinstall from ${bareHost(websiteBase)} to update.`;
}

const isCount = (value) => Number.isInteger(value) && value >= 0;

// The line under the progress bar that tells where the whole run stands ("File 2 of 4 · 22 MB of 32 MB"); null
// until the first file is under way, or when the native side does not tell.
export function overallLine(progress) {
  if (!progress) return null;
  const { file_index: index, file_count: count, run_done: done, run_total: total } = progress;
  if (![index, count, done, total].every(isCount) || index < 1 || count < 1) return null;
  return `File ${index} of ${count} · ${formatSize(done)} of ${formatSize(total)}`;
}

// The HTTP layer's failure kinds that mean the servers could not be reached or the line broke.
const UNREACHABLE = ['error sending request', 'request or response body error', 'error following redirect'];

// What the download layer puts before the HTTP layer's text: a request that failed, or a body that broke off.
const DOWNLOAD_FAILED = 'download failed: ';
const DOWNLOAD_INTERRUPTED = 'download interrupted: ';

// What a server sends instead of the file asked for, as the download layer words it.
const WRONG_REPLY = [
  'the server sent more than the expected',
  'the server sent another part of the file',
  'the server sent part of the file as the whole',
  'the server sent more than the range',
  'error decoding response body',
];

const SENTENCES = {
  unreachable: "Can't reach the Brisvane servers. Check your connection.",
  lost: 'The connection broke off during the download. Check your connection; trying again goes on where it stopped.',
  busy: 'The Brisvane servers are busy right now. Try again in a few minutes.',
  refused: 'The Brisvane servers refused the download. Try again later.',
  wrongFile: 'The server sent something other than the file the launcher asked for, so it was not used.',
  diskFull: 'The disk is full. Free some room on it, then try again.',
  damaged: 'A downloaded file arrived damaged and was thrown away. Trying again downloads it anew.',
};

// Which kind of failure a native text tells of ("unreachable", "lost", "busy", "refused", "wrongFile",
// "diskFull", "damaged"), or null for one that needs no words of ours. The download layer's prefixes are looked
// through, so a download's failure is read like the HTTP layer's own.
export function failureKind(text) {
  const failure = String(text ?? '');
  // The system's words for a full disk end any text that ran into one, whatever was being written.
  if (/No space left on device|Disk quota exceeded/.test(failure)) return 'diskFull';
  if (failure.includes('failed the integrity check')) return 'damaged';
  if (failure.startsWith(DOWNLOAD_INTERRUPTED)) {
    const cause = failure.slice(DOWNLOAD_INTERRUPTED.length);
    return WRONG_REPLY.some((kind) => cause.startsWith(kind)) ? 'wrongFile' : 'lost';
  }
  const inDownload = failure.startsWith(DOWNLOAD_FAILED);
  const cause = inDownload ? failure.slice(DOWNLOAD_FAILED.length) : failure;
  if (UNREACHABLE.some((kind) => cause.startsWith(kind))) return 'unreachable';
  if (!inDownload) return null;
  const status = /^HTTP status (\d{3})\b/.exec(cause);
  if (status) {
    const code = Number(status[1]);
    return code >= 500 || code === 429 || code === 408 ? 'busy' : 'refused';
  }
  if (WRONG_REPLY.some((kind) => cause.startsWith(kind))) return 'wrongFile';
  return null;
}

// A sentence a player understands for a failure text, or null when the text needs none.
export function plainFailure(text) {
  const kind = failureKind(text);
  return kind ? SENTENCES[kind] : null;
}

// True when a failure text says the servers could not be reached: trying the same request again may help.
export function unreachableFailure(text) {
  return failureKind(text) === 'unreachable';
}

// Under the Install button: what a first install fetches in all, the game and every content file ("Up to 32 MB
// to download"); null when the release has no content, as the button's own size then says it all. "Up to":
// content already on the disk is not fetched again.
export function installRunLine(manifest) {
  if (!manifest || !Array.isArray(manifest.content) || manifest.content.length === 0) return null;
  return `Up to ${formatSize(releaseBytes(manifest))} to download`;
}

const isByteCount = (value) => Number.isFinite(value) && value >= 0;
const sizeOrNothing = (value) => (Number.isFinite(value) && value > 0 ? value : 0);

// The whole release as the manifest sizes it: the game's archive and every content file.
function releaseBytes(manifest) {
  const content = Array.isArray(manifest.content) ? manifest.content : [];
  return content.reduce((sum, file) => sum + sizeOrNothing(file && file.sizeBytes), sizeOrNothing(manifest.sizeBytes));
}

// The line about disk use on the home screen, from a game_storage answer; null while the figures are unknown.
// With nothing installed it tells only the room there is.
export function storageLine(storage, installed) {
  if (!storage || !isByteCount(storage.game_bytes) || !isByteCount(storage.free_bytes)) return null;
  const free = `${formatSize(storage.free_bytes)} free on this disk`;
  return installed ? `The game takes ${formatSize(storage.game_bytes)} · ${free}` : free;
}

// How many bytes an install run will need on the game's disk, as well as the page can tell from the manifest.
// A first install unpacks the game and fetches every content file: the archive's size stands for the unpacked
// game, plus each content file's size (the download cache lives on its own disk, so the archive itself is not
// counted twice). An update fetches only what changed, and the page cannot see which files those are (it knows
// neither the installed shell's version nor which content files are current); what it can tell is how much the
// release grows past what the game takes now, so it asks for that much. A release smaller than the installed game
// needs nothing more. The native side still checks the room itself before it unpacks.
export function installNeed(manifest, { installed, gameBytes }) {
  if (!manifest) return 0;
  const release = releaseBytes(manifest);
  if (!installed) return release;
  return Math.max(0, release - sizeOrNothing(gameBytes));
}

// The warning shown before an install or update that the disk cannot hold ({need, free, text}), or null when
// there is room or the room is not known.
export function diskWarning(manifest, authState, storage) {
  if (!manifest || !storage || !isByteCount(storage.free_bytes)) return null;
  const installed = Boolean(authState && authState.game_installed);
  const need = installNeed(manifest, { installed, gameBytes: storage.game_bytes });
  if (need <= storage.free_bytes) return null;
  const what = installed ? 'the update' : 'the game';
  return {
    need,
    free: storage.free_bytes,
    text: `Not enough disk space: ${what} needs ${formatSize(need)}, ${formatSize(storage.free_bytes)} is free.`,
  };
}

// How many of a check's findings are named; the rest are counted.
const NAMED_FINDINGS = 3;

// What a check of the game's files found, in one sentence: every file whole, or how many are damaged or missing
// with the first few of them named.
export function brokenSummary(broken) {
  if (broken.length === 0) return 'All game files are whole.';
  const count = broken.length === 1 ? '1 file is' : `${broken.length} files are`;
  const named = broken.slice(0, NAMED_FINDINGS).join(', ');
  const rest = broken.length - NAMED_FINDINGS;
  return `${count} damaged or missing: ${named}${rest > 0 ? ` and ${rest} more` : ''}.`;
}

// What the uninstall confirmation says goes and what stays; the folder and the room it frees when the disk use
// is known.
export function uninstallSummary(storage) {
  const known = storage && typeof storage.folder === 'string' && isByteCount(storage.game_bytes);
  const what = known
    ? `This removes the game and its content files from ${storage.folder} and frees ${formatSize(storage.game_bytes)}.`
    : 'This removes the game and its content files.';
  return `${what} Your accounts stay signed in, and files you added to the content folder stay.`;
}
