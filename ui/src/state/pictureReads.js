// What the page says of a picture whose size KIVO has not answered yet: a
// planted or damaged file can take a worker's whole bound, and the user must
// know at once that another picture can go in meanwhile.
import { baseName } from '../api/utils.js';

/** How long a picture's size may take before its pane says it reads slowly. */
export const SLOW_READ_MS = 1000;

// Control and direction characters of a planted name would garble or turn
// round the sentence around it.
const UNSHOWN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
const LONGEST_NAME = 60;

/** A picture's file name as a sentence shows it: printable, a very long one cut in its middle. */
export function pictureName(path) {
  const name = Array.from(baseName(path).replace(UNSHOWN, '?'));
  if (name.length <= LONGEST_NAME) return name.join('');
  const half = (LONGEST_NAME - 1) / 2;
  return `${name.slice(0, Math.ceil(half)).join('')}…${name.slice(-Math.floor(half)).join('')}`;
}

export const slowPictureText = (path) =>
  `Reading ${pictureName(path)} is taking long: you can go on with another picture meanwhile.`;
