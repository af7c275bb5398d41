// SPDX-License-Identifier: MIT
// Link interception: a click on a link that asks for a new window (target "_blank", or Ctrl/Shift held) hands
// the link to the system's default handler instead of navigating the launcher's window. The shell compiles this
// file into the script it injects before the page loads; the page's tests import it as a module.

// The schemes the system's default handler may receive.
export const OPENABLE_SCHEMES = ["http:", "https:", "mailto:", "tel:"];

// The nearest link element at or above a click's target, or null. Text nodes start at their parent element.
export function linkOf(target) {
  let node = target;
  if (node && node.nodeType !== 1) node = node.parentElement || null;
  if (!node || typeof node.closest !== "function") return null;
  return node.closest("a");
}

// The absolute URL a click should hand to the default handler, or null when the click is left to the page:
// the page did not handle it already, the primary button, no Meta or Alt, on or inside a link with an address,
// the link's target is "_blank" or Ctrl or Shift is held, and the address's scheme is one of OPENABLE_SCHEMES.
export function linkToOpen(event) {
  if (event.defaultPrevented) return null;
  if (event.button !== 0) return null;
  if (event.metaKey || event.altKey) return null;
  const link = linkOf(event.target);
  if (!link || !link.hasAttribute("href")) return null;
  const target = (link.getAttribute("target") || "").toLowerCase();
  if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return null;
  let url;
  try {
    url = new URL(link.getAttribute("href"), link.baseURI);
  } catch {
    return null;
  }
  if (!OPENABLE_SCHEMES.includes(url.protocol)) return null;
  return url.href;
}

// Listens for clicks on the window; runs after the page's own handlers (bubbling phase on the window), so a
// click the page already handled is left alone.
export function installLinkInterception(win, open) {
  win.addEventListener("click", (event) => {
    const url = linkToOpen(event);
    if (url === null) return;
    event.preventDefault();
    open(url);
  });
}
