// SPDX-License-Identifier: MIT
// The committed logo and icons are the ones scripts/render-icons makes from the SVGs: right sizes, RGBA,
// a transparent logo background, and the page's icon identical to the application icon's drawing.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const read = (rel) => readFileSync(path.join(root, rel));

// Width, height, bit depth, colour type and the raw (still filtered) image rows of a PNG.
function readPng(bytes) {
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  let at = 8;
  const header = {};
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      Object.assign(header, { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9] });
    }
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  return { ...header, rows: inflateSync(Buffer.concat(data)) };
}

describe('logo and icons', () => {
  it.each([
    ['ui/src/assets/brisvane-logo.png', 1842, 1339],
    ['icons/32x32.png', 32, 32],
    ['icons/128x128.png', 128, 128],
    ['icons/128x128@2x.png', 256, 256],
  ])('%s is %dx%d 8-bit RGBA with a transparent corner', (file, width, height) => {
    const png = readPng(read(file));
    expect({ width: png.width, height: png.height, depth: png.depth, colour: png.colour })
      .toEqual({ width, height, depth: 8, colour: 6 });
    // Every filter leaves the first pixel of the first row as it is, so its alpha can be read directly.
    expect(png.rows[1 + 3]).toBe(0);
  });

  it('bundles the icon sizes in .ico and .icns', () => {
    const ico = read('icons/icon.ico');
    expect(ico.readUInt16LE(2)).toBe(1);
    const sizes = [];
    for (let i = 0; i < ico.readUInt16LE(4); i += 1) sizes.push(ico[6 + 16 * i] || 256);
    expect(sizes).toEqual(expect.arrayContaining([16, 32, 48, 256]));

    const icns = read('icons/icon.icns');
    expect(icns.toString('latin1', 0, 4)).toBe('icns');
    expect(icns.readUInt32BE(4)).toBe(icns.length);
  });

  it('links the application icon drawing as the page icon', () => {
    expect(read('ui/public/brisvane.svg').equals(read('icons/icon.svg'))).toBe(true);
  });
});
