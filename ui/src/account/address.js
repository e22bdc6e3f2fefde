// The e-mail address as an account is stored under it: trimmed and
// lower-cased, so registering, logging in and asking for a password reset
// all send the same one (the program normalises the same way).
export const accountAddress = (typed) => String(typed ?? '').trim().toLowerCase();
