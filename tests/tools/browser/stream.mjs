// The controller's end of the signal stream, for the tests that run outside
// GoogleTest (the live page's, the MATLAB/Octave reader's): a stand-in server
// on the loopback that sends the records a test gives.
import { once } from 'node:events';
import net from 'node:net';

export const RATE = 800;

// Waits until `check` returns a truthy value; that value, or throws `what`.
export async function waitFor(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The stream's bytes: four little-endian doubles per record.
export function streamBytes(records) {
  const b = Buffer.alloc(records.length * 32);
  records.forEach((r, i) => r.forEach((v, s) => b.writeDoubleLE(v, i * 32 + 8 * s)));
  return b;
}

// The controller's end of the stream: listens on `port` (0: a free one) of
// the loopback, takes one client.
export class StreamServer {
  async listen(port = 0) {
    this.server = net.createServer((socket) => {
      this.client = socket;
      socket.on('error', () => {});
      this.server.emit('client');
    });
    this.server.listen(port, '127.0.0.1');
    await once(this.server, 'listening');
    this.port = this.server.address().port;
    return this.port;
  }
  async client_() {
    if (!this.client) await once(this.server, 'client');
    return this.client;
  }
  async send(records) {
    const socket = await this.client_();
    if (!socket.write(streamBytes(records))) await once(socket, 'drain');
  }
  // Sends record(k) for k = first.. at 800 a second of this process's clock,
  // for `seconds`; what is due goes out every few milliseconds. With
  // `pauseAt`, the stream stops there for `pauseSeconds` (the ticks of the
  // pause bring no record) and goes on where it stopped. Returns the next
  // record's number.
  async pace(record, first, seconds, { pauseAt = Infinity, pauseSeconds = 0 } = {}) {
    const start = performance.now();
    const count = Math.round(seconds * RATE);
    const beforePause = Math.round(pauseAt * RATE);
    const due = (t) => {
      if (t < pauseAt) return Math.floor(t * RATE) + 1;
      if (t < pauseAt + pauseSeconds) return beforePause;
      return beforePause + Math.floor((t - pauseAt - pauseSeconds) * RATE) + 1;
    };
    let sent = 0;
    while (sent < count) {
      const until = Math.min(count, due((performance.now() - start) / 1000));
      const batch = [];
      for (; sent < until; sent++) batch.push(record(first + sent));
      if (batch.length) await this.send(batch);
      await new Promise((r) => setTimeout(r, 4));
    }
    return first + count;
  }
  async close() {
    if (this.client) this.client.destroy();
    this.server.close();
  }
}
