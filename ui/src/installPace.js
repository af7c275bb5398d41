// SPDX-License-Identifier: MIT
// The speed and time-left line under the install progress, worked out from the progress events alone.

const MIB = 1024 * 1024;
// The line shows only once this much of one download has been watched: the first burst misleads.
const WARM_UP_MS = 3000;
// Weight of the newest speed sample in the running average.
const SMOOTHING = 0.3;

// "12.3 MB/s", in the same megabytes as the progress label.
export function formatSpeed(bytesPerSecond) {
  return `${(bytesPerSecond / MIB).toFixed(1)} MB/s`;
}

// "about 2 min left", rounded the way a person would say it.
export function formatTimeLeft(seconds) {
  if (seconds < 60) return `about ${Math.max(1, Math.round(seconds))} s left`;
  if (seconds < 2 * 3600) return `about ${Math.round(seconds / 60)} min left`;
  return `about ${Math.round(seconds / 3600)} h left`;
}

// The line while a broken-off download waits to be tried again.
export function retryText(seconds) {
  return `Connection lost. Trying again in ${seconds} s…`;
}

// Follows the progress events of install runs. The returned function takes each event with the time it arrived
// (milliseconds) and yields the line to show under the progress label, or null for none.
//
// Only bytes that arrive between two events count as speed. A file's download begins with a count of zero, and
// the count that follows may hold what an earlier run left on the disk (a continued file, a part file already
// whole): both only set where the watching goes on from, as does the first count of a new watch (after another
// file, a retry or a start over).
const NO_PACE_PHASES = ['install', 'check', 'done'];

export function paceTracker() {
  let phase = null;
  let first = null; // { time, downloaded } where watching this download began
  let last = null; // where the next sample is measured from
  let speed = null; // bytes per second, smoothed
  let settling = false; // the next count only moves `last`
  const forget = () => {
    first = null;
    last = null;
    speed = null;
    settling = false;
  };
  return (event, now) => {
    // Steps that fetch nothing (unpacking, checking what is on the disk) have no speed to tell.
    if (!event || NO_PACE_PHASES.includes(event.phase)) {
      phase = event ? event.phase : null;
      forget();
      return null;
    }
    if (event.retry_in !== undefined) {
      forget();
      return retryText(event.retry_in);
    }
    // The whole run when the event tells where it stands, else the one file.
    const whole = event.run_done !== undefined && event.run_total !== undefined;
    const downloaded = whole ? event.run_done : event.downloaded;
    const total = whole ? event.run_total : event.total;
    const stream = whole ? 'run' : event.phase;
    // Another file (or run), or the same one started over: its pace is a new one.
    if (stream !== phase || !last || downloaded < last.downloaded) {
      phase = stream;
      first = { time: now, downloaded };
      last = first;
      speed = null;
      settling = true;
      return null;
    }
    const fileBegins = event.downloaded === 0;
    if (settling || fileBegins) {
      last = { time: now, downloaded };
      // After a file's first count the bytes come over the line.
      settling = fileBegins;
    } else if (now > last.time) {
      const sample = ((downloaded - last.downloaded) * 1000) / (now - last.time);
      speed = speed === null ? sample : speed + SMOOTHING * (sample - speed);
      last = { time: now, downloaded };
    }
    if (now - first.time < WARM_UP_MS || !(speed > 0)) return null;
    return `${formatSpeed(speed)} · ${formatTimeLeft(Math.max(0, total - downloaded) / speed)}`;
  };
}
