// SPDX-License-Identifier: MIT

// A progress bar with its label; a null percent draws the sweeping indeterminate segment.
export function ProgressBlock({ percent, label, style }) {
  return (
    <div className="progress" style={style}>
      <div className="bar">
        {percent !== null
          ? <div className="fill" style={{ width: `${percent}%` }} />
          : <div className="fill indet" />}
      </div>
      <span className="progress-label">{label}</span>
    </div>
  );
}
