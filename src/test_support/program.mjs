// Helpers shared by the Node tests that start the real program.

import net from 'node:net';

// Whether nothing listens on 127.0.0.1:`port`.
export async function portFree(port) {
  const server = net.createServer();
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// Polls `predicate` every 20 ms, `tries` times at most.
export async function waitFor(predicate, what, tries = 500) {
  for (let i = 0; i < tries; i++) {
    if (await predicate()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Whether the program `child` answers /health at `origin`; throws once it has exited.
export async function healthy(child, origin = 'http://127.0.0.1:17688') {
  if (child.exitCode !== null) throw new Error(`ombrix exited with ${child.exitCode}`);
  try {
    return (await fetch(`${origin}/health`)).status === 200;
  } catch {
    return false;
  }
}
