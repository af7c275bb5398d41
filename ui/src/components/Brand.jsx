// SPDX-License-Identifier: MIT
import logo from '../assets/brisvane-logo.png';

export { logo };

// The brand block at the top of the sign-in area and the update splash. Its logo is the screen's level-1
// heading; where nothing else can take the focus (the splash), the heading does.
export function Brand({ landing = false }) {
  return (
    <div className="brand">
      <h1 className="brand-title" tabIndex={landing ? -1 : undefined} data-landing={landing ? '' : undefined}>
        <img className="brand-logo" src={logo} alt="Brisvane Simulator" />
      </h1>
      <div className="brand-sub">Simulator Launcher</div>
    </div>
  );
}
