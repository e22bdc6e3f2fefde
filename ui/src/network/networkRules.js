// The render network screens' plain rules.
import { formatDistanceStrict } from 'date-fns/formatDistanceStrict';
import { formatDistance } from 'date-fns/formatDistance';
import { abbreviateMiddle, formatNumber } from '../api/utils.js';

export const cloudGpuTypes = [
  'NVIDIA GeForce RTX 4090',
  'NVIDIA GeForce RTX 5090',
  'NVIDIA RTX PRO 6000 Blackwell Server Edition',
  'NVIDIA RTX 6000 Ada Generation',
  'NVIDIA RTX 5000 Ada Generation',
  'NVIDIA RTX 4000 Ada Generation',
  'NVIDIA RTX A6000',
];

/** The worker_create arguments of the screen's form. A PEER worker asks for no cloud GPU. */
export function workerCreateArgs(name, cloud, gpu, farmId) {
  const args = { name: name || gpu, farmId, kind: cloud ? 'CLOUD' : 'PEER' };
  if (cloud) args.cloudConfig = { status: 'REQUESTED', gpu };
  return args;
}

/** The banner text once this machine is registered as a worker. */
export const localWorkerMessage = (worker) =>
  `This machine is registered as worker "${worker?.name ?? worker?.id ?? ''}"; it renders network renders while serving is on.`;

/** The next state of the worker form: 'closed', 'local' or 'cloud'. */
export const nextWorkerForm = (state, pressed) => (state === pressed ? 'closed' : pressed);

export const farmOptions = (farms) => (farms ?? []).map((f) => ({ label: f.name, name: f.name, value: f.id }));

export const memoryText = (memory) => (memory ? `${formatNumber(memory, 1)} GB` : '? GPU');

export const workerRowName = (name) => String(name ?? '').slice(0, 36);

export const machineIdText = (id) => abbreviateMiddle(id ?? '');

/** "Uptime ..." wording: to the second under a minute. */
export function uptimeText(createdAt, now = new Date()) {
  const start = new Date(createdAt);
  const seconds = (now - start) / 1000;
  return seconds < 60 ? formatDistanceStrict(start, now, { unit: 'second' }) : formatDistance(start, now);
}

/** Whether the viewer is an administrator of the farm. */
export function isFarmAdmin(farm, me) {
  const entry = (farm?.farm_access ?? []).find((a) => a.user_id === me?.id);
  return !!entry && entry.admin === true;
}

/** "Setup Local GPU" is offered while no listed worker is this machine. */
export const offersLocalSetup = (workers, machineId) => !!machineId && !(workers ?? []).some((w) => w.machine_id === machineId);
