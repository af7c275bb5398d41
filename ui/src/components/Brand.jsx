// SPDX-License-Identifier: MIT
import logo from '../assets/brisvane-logo.png';

export { logo };

// The brand block at the top of the sign-in area and the update splash.
export function Brand() {
  return (
    <div className="brand">
      <img className="brand-logo" src={logo} alt="Brisvane Simulator" />
      <div className="brand-sub">Simulator Launcher</div>
    </div>
  );
}
