// Load on the program's loopback listeners for the Node tests and benches:
// strangers' raw sockets (a burst of them, or ones that stay), and the
// outcome of a user's call sorted into answered, refused and unanswered.

import net from 'node:net';

// What became of one call. "unanswered" is a connection that failed or
// closed with no answer, which leaves its client unable to tell whether a
// write ran; "refused" an answer that says the call was not served.
export function outcomeOf(error) {
  if (!error) return 'answered';
  const text = `${error?.message ?? error} ${error?.cause?.code ?? ''} ${error?.cause?.message ?? ''}`;
  if (/HTTP (429|503)\b/.test(text) || /\b(429|503)\b.*(Service Unavailable|Too Many)/i.test(text)) return 'refused';
  return 'unanswered';
}

export class Tally {
  constructor() {
    this.answered = 0;
    this.refused = 0;
    this.unanswered = 0;
    this.examples = [];
  }
  add(error) {
    const outcome = outcomeOf(error);
    this[outcome] += 1;
    if (outcome !== 'answered' && this.examples.length < 5) {
      this.examples.push(`${outcome}: ${error?.message ?? error} ${error?.cause?.code ?? ''}`.trim());
    }
  }
  get calls() {
    return this.answered + this.refused + this.unanswered;
  }
  toString() {
    return `${this.calls} calls: ${this.answered} answered, ${this.refused} refused, ${this.unanswered} unanswered`;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A socket to 127.0.0.1:`port` that sends `bytes` (if any) once connected
// and reads whatever comes; it resolves `closed` when the server closes it
// or it fails. `reply` holds what was read.
function strangerSocket(port, bytes) {
  const socket = net.connect({ host: '127.0.0.1', port });
  const stranger = { socket, reply: '', closed: null };
  stranger.closed = new Promise((resolve) => {
    socket.on('connect', () => {
      if (bytes) socket.write(bytes);
    });
    socket.on('data', (chunk) => {
      stranger.reply += chunk.toString('latin1');
    });
    socket.on('error', () => {});
    socket.on('close', resolve);
  });
  return stranger;
}

export const HALF_HEADER = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ';

// `count` connections opened at once on `port`: 60 % ask for /health and
// close once answered, 20 % send nothing, 20 % half a header and hold their
// sockets until the server closes them. Resolves once every health request
// has its answer or its connection closed (at most `patienceMs`), with how
// many were answered 200 and 503.
export async function burst(port, count, patienceMs = 20_000) {
  const health = `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`;
  const strangers = [];
  for (let i = 0; i < count; i++) {
    const kind = i % 5;
    const stranger = strangerSocket(port, kind < 3 ? health : kind === 3 ? '' : HALF_HEADER);
    stranger.kind = kind;
    strangers.push(stranger);
  }
  const asked = strangers.filter((s) => s.kind < 3);
  await Promise.race([Promise.all(asked.map((s) => s.closed)), sleep(patienceMs)]);
  for (const s of strangers) s.socket.destroy();
  const served = asked.filter((s) => s.reply.startsWith('HTTP/1.1 200 ')).length;
  const busy = asked.filter((s) => s.reply.startsWith('HTTP/1.1 503 ')).length;
  return { asked: asked.length, served, busy };
}

// Sockets that stay for as long as they are wanted: `silent` that never
// send, and `slow` that send a header a byte a second and never finish it.
// Each is opened again when the server closes it. `stop()` ends them.
export function lingeringStrangers(port, { silent, slow }) {
  let stopped = false;
  const sockets = new Set();
  const open = (isSlow) => {
    if (stopped) return;
    const stranger = strangerSocket(port, '');
    sockets.add(stranger.socket);
    let sent = 0;
    const timer = isSlow
      ? setInterval(() => {
          const byte = sent < HALF_HEADER.length ? HALF_HEADER[sent] : 'a';
          sent += 1;
          if (!stranger.socket.destroyed) stranger.socket.write(byte);
        }, 1000)
      : null;
    stranger.closed.then(() => {
      if (timer) clearInterval(timer);
      sockets.delete(stranger.socket);
      setTimeout(() => open(isSlow), 10);
    });
  };
  for (let i = 0; i < silent; i++) open(false);
  for (let i = 0; i < slow; i++) open(true);
  return {
    stop() {
      stopped = true;
      for (const socket of sockets) socket.destroy();
    },
  };
}
