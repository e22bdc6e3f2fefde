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

/** How the asset route answers a picture KIVO does not decode for its cost (its body says why). */
export const REFUSED_PICTURE_STATUS = 422;
const LONGEST_REASON = 300;

/**
 * Why the asset route refused the picture at `address`, asked again once
 * its image failed to load; '' when it was not refused (gone, damaged, a
 * lost connection: the pane shows nothing of its own then).
 */
export async function whyRefused(address, fetcher = fetch) {
  try {
    const response = await fetcher(address, { cache: 'no-store' });
    if (response.status !== REFUSED_PICTURE_STATUS) return '';
    const reason = Array.from((await response.text()).replace(UNSHOWN, ' ').trim());
    return reason.length <= LONGEST_REASON ? reason.join('') : `${reason.slice(0, LONGEST_REASON - 1).join('')}…`;
  } catch {
    return '';
  }
}

export const refusedPictureText = (path, reason) => `KIVO does not show ${pictureName(path)}: ${reason}.`;
