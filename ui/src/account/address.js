// The e-mail address as an account is stored under it: trimmed and
// lower-cased, so registering and the log-in after it send the same one.
export const accountAddress = (typed) => String(typed ?? '').trim().toLowerCase();
