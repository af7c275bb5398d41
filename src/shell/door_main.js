// SPDX-License-Identifier: MIT
// The tail of the injected script: installs the door and the link interception on the launcher's window. The
// shell puts link_interception.js and bridge.js (without their module syntax) and the constants
// WEBSITE_BASE_URL and LAUNCHER ({version, updatedFrom}) before this, all inside one function scope.
const door = installDoor(window, window.webkit.messageHandlers.brisvane, WEBSITE_BASE_URL, LAUNCHER);
installLinkInterception(window, (url) => {
  door.openUrl(url).catch((error) => window.console.error(error));
});
