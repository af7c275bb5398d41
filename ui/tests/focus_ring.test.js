// SPDX-License-Identifier: MIT
// The focus ring every control draws: the same ring for fields, roster and buttons, at least 3:1 against every
// background it can stand on, and the text fields keep their own focus border beside it.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const css = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'styles.css'), 'utf8');

// The declarations of the rule whose selector list is exactly `selector`.
function rule(selector) {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\s+/g, '\\s*');
  const match = css.match(new RegExp(`(?:^|})\\s*${escaped}\\s*{([^}]*)}`, 'm'));
  return match ? match[1] : null;
}
const property = (name) => css.match(new RegExp(`${name}:\\s*(#[0-9a-f]{6})`, 'i'))[1];

function luminance(hex) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
// A translucent colour laid over an opaque one.
function over(rgba, base) {
  const [r, g, b, a] = rgba;
  const mix = (c, i) => Math.round(c * a + parseInt(base.slice(i, i + 2), 16) * (1 - a));
  return `#${[mix(r, 1), mix(g, 3), mix(b, 5)].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
}

describe('focus ring', () => {
  const ring = property('--focus-ring');
  const bg = property('--bg');

  it('stands at least 3:1 against the page, the panels, the menu and the glows', () => {
    const backgrounds = {
      page: bg,
      panel: over([255, 255, 255, 0.04], bg),
      menu: '#111013',
      'warm glow at its strongest': over([255, 75, 51, 0.14], bg),
    };
    for (const [name, colour] of Object.entries(backgrounds)) {
      expect(contrast(ring, colour), name).toBeGreaterThanOrEqual(3);
    }
    // The border the text fields keep was the one too faint on its own.
    expect(contrast(over([0xff, 0x4b, 0x33, 0x99 / 255], bg), bg)).toBeLessThan(3);
  });

  it('is drawn alike by every kind of control, as a shadow that moves nothing', () => {
    const shared = rule('button:focus-visible, input:focus-visible, summary:focus-visible, a:focus-visible, [tabindex="0"]:focus-visible');
    expect(shared).not.toBeNull();
    expect(shared).toMatch(/box-shadow:\s*0 0 0 2px var\(--bg\), 0 0 0 4px var\(--focus-ring\)/);
    expect(shared).toMatch(/outline:\s*none/);
    expect(shared).not.toMatch(/border|padding|margin|width|height/);
  });

  it('keeps the text fields\' own focus border and adds the ring', () => {
    const field = rule('.signin input:not([type="checkbox"]):focus');
    expect(field).toMatch(/border-color:\s*#ff4b3399/);
    expect(field).toMatch(/box-shadow:\s*0 0 0 2px var\(--bg\), 0 0 0 4px var\(--focus-ring\)/);
  });
});
