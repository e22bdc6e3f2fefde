// What every program a browser pass starts with an environment of its own
// runs with, where the pass does not name it itself: OpenMP's passive wait,
// as the test got it (cmake/KivoTestLoad.cmake), else PASSIVE. A kivo whose
// libtorch threads spin starves the other tests on a busy machine, and
// itself with them.
export function withSuiteSettings(env, own = process.env) {
  return { OMP_WAIT_POLICY: own.OMP_WAIT_POLICY ?? 'PASSIVE', ...env };
}
