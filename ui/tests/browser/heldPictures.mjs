// The tests' picture worker (held_picture_worker.cpp) holds a picture
// halfway through its reading while "<picture>.hold" exists; meanwhile one
// of its threads is named "held-" and the picture's inode in hexadecimal
// (the descriptors of a worker that is not dumpable are root's to see).
import { linkSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';

export function hold(picture) {
  rmSync(`${picture}.hold`, { force: true });
  linkSync(picture, `${picture}.hold`);
}

export const letGo = (picture) => rmSync(`${picture}.hold`, { force: true });

const heldName = (picture) => `held-${(statSync(picture, { bigint: true }).ino & 0xffffffffffn).toString(16)}`;

// The workers that hold `picture` now.
export function heldBy(picture) {
  const name = heldName(picture);
  const found = [];
  for (const pid of readdirSync('/proc').filter((entry) => /^[0-9]+$/.test(entry))) {
    try {
      if (readdirSync(`/proc/${pid}/task`).some((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() === name)) found.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

export const held = (picture) => heldBy(picture).length > 0;
