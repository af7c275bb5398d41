// SPDX-License-Identifier: MIT
import { useId } from 'react';

// A progress bar with its label; a null percent draws the sweeping indeterminate segment. The bar is a progressbar
// named by its label, with its value while one is known. `overall`, when given, is a second line under the label
// that tells where the whole run stands.
export function ProgressBlock({ percent, label, overall = null, style }) {
  const labelId = useId();
  return (
    <div className="progress" style={style}>
      <div
        className="bar"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
        aria-labelledby={labelId}
      >
        {percent !== null
          ? <div className="fill" style={{ width: `${percent}%` }} />
          : <div className="fill indet" />}
      </div>
      <span className="progress-label" id={labelId}>{label}</span>
      {overall && <span className="progress-overall">{overall}</span>}
    </div>
  );
}
