// The form's image slots hold only files that exist: a render that failed
// before its picture was written, or a source deleted since, leaves its slot
// empty and the user is told, so no render starts from a missing file.
import { baseName } from '../api/utils.js';

export const imageSlots = ['filename', 'img2img', 'img2img2'];

/**
 * `values` with every image slot whose file `exists` denies emptied, and
 * the slots that were emptied ({key, path}, in slot order).
 */
export async function keepExistingFiles(values, exists) {
  const out = { ...values };
  const checks = imageSlots.map(async (key) => {
    const path = out[key];
    if (typeof path !== 'string' || path === '') return undefined;
    return (await exists(path)) ? undefined : { key, path };
  });
  const missing = (await Promise.all(checks)).filter(Boolean);
  for (const { key } of missing) out[key] = '';
  return { values: out, missing };
}

/** What the user is told about slots left empty. */
export function missingFilesText(missing) {
  return missing
    .map(({ key, path }) =>
      key === 'filename'
        ? `This render's picture was never written (${baseName(path)})`
        : `Source image not found: ${baseName(path)}`,
    )
    .join('. ');
}
