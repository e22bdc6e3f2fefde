// The environment the browser passes give the programs they start.
import { spawnSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { withSuiteSettings } from '../browser/suiteSettings.mjs';

// The OpenMP wait policy a child started with `env` sees.
const childSees = (env) =>
  spawnSync('/bin/sh', ['-c', 'printf %s "${OMP_WAIT_POLICY-unset}"'], { env, encoding: 'utf8' }).stdout;

describe('withSuiteSettings', () => {
  it.each([
    ['the test got none', {}, { PATH: '/usr/bin:/bin' }, 'PASSIVE'],
    ['as the test got it', { OMP_WAIT_POLICY: 'PASSIVE' }, { PATH: '/usr/bin:/bin' }, 'PASSIVE'],
    ['another the test got', { OMP_WAIT_POLICY: 'ACTIVE' }, { PATH: '/usr/bin:/bin' }, 'ACTIVE'],
    ['the one the pass names', { OMP_WAIT_POLICY: 'PASSIVE' }, { OMP_WAIT_POLICY: 'ACTIVE' }, 'ACTIVE'],
  ])('a child in an environment of its own waits passively: %s', (_, own, env, expected) => {
    expect(childSees(withSuiteSettings(env, own))).toBe(expected);
  });
});
