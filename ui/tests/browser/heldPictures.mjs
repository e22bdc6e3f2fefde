// The tests' picture worker (held_picture_worker.cpp) holds a picture
// halfway through its reading while "<picture>.hold" exists; meanwhile one
// of its threads is named "kivo-held" and the picture is among its
// descriptors.
import { linkSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';

export function hold(picture) {
  rmSync(`${picture}.hold`, { force: true });
  linkSync(picture, `${picture}.hold`);
}

export const letGo = (picture) => rmSync(`${picture}.hold`, { force: true });

// The workers that hold `picture` now.
export function heldBy(picture) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^[0-9]+$/.test(name))) {
    try {
      const tasks = readdirSync(`/proc/${pid}/task`);
      if (!tasks.some((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() === 'kivo-held')) continue;
      if (readdirSync(`/proc/${pid}/fd`).some((fd) => readlinkSync(`/proc/${pid}/fd/${fd}`) === picture)) found.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

export const held = (picture) => heldBy(picture).length > 0;
