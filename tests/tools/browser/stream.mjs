// The controller's end of the signal stream, for the tests that run outside
// GoogleTest (the live page's, the MATLAB/Octave reader's): a stand-in server
// on the loopback that sends the records a test gives.
import { spawn } from 'node:child_process';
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

// The servers the stream readers (MATLAB/Octave, Python) are tested against,
// on free loopback ports; record k is [k, -k/2, k/1000, k + 0.25].
//   whole   records 0..4999 to each client, in bursts of 999 bytes, a record
//           cut at every burst's end
//   behind  one client at a time, as the controller: a second client is
//           served (300 records) only once release() lets the first go
//   ended   100 records, then the end of the stream
//   silent  nothing
export const readerRecord = (k) => [k, -k / 2, k / 1000, k + 0.25];

export async function readerServers() {
  const records = (first, n) => Array.from({ length: n }, (_, i) => readerRecord(first + i));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const serve = async (onClient) => {
    const server = net.createServer((socket) => {
      socket.on('error', () => {});
      onClient(socket);
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    return server;
  };
  const whole = await serve(async (socket) => {
    const bytes = streamBytes(records(0, 5000));
    for (let at = 0; at < bytes.length && !socket.destroyed; at += 999) {
      socket.write(bytes.subarray(at, at + 999));
      await sleep(2);
    }
  });
  let serving = null;
  const waiting = [];
  let arrived;
  const waiterArrived = new Promise((resolve) => { arrived = resolve; });
  const behind = await serve((socket) => {
    if (serving) {
      waiting.push(socket);
      arrived();
      return;
    }
    serving = socket;
  });
  const first = net.connect(behind.address().port, '127.0.0.1');
  first.on('error', () => {});
  const ended = await serve((socket) => socket.end(streamBytes(records(0, 100))));
  const silent = await serve(() => {});
  const servers = { whole, behind, ended, silent };
  return {
    ports: Object.fromEntries(Object.entries(servers).map(([name, s]) => [name, s.address().port])),
    // Resolves once a reader waits behind the first client of `behind`: a
    // reader that starts slowly on a loaded machine may come later than any
    // fixed time.
    waiterArrived,
    // The first client of `behind` leaves; the waiting ones get the stream.
    release() {
      first.destroy();
      for (const socket of waiting) socket.write(streamBytes(records(0, 300)));
    },
    close() {
      for (const s of Object.values(servers)) s.close();
      for (const socket of waiting) socket.destroy();
    },
  };
}

// Runs a reader (`command` with `args`, given the servers' ports) against the
// reader servers to its end: its exit code and all it printed. Once the
// reader waits behind the first client of `behind`, that client reads for
// three more seconds, then leaves; the waiting one gets the stream from then
// on. A reader that ends before it waits is answered by the caller's checks.
export async function runReader(command, args) {
  const servers = await readerServers();
  const reader = spawn(command, args(servers.ports), { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = once(reader, 'exit');
  let output = '';
  reader.stdout.on('data', (d) => { output += d; });
  reader.stderr.on('data', (d) => { output += d; });
  await Promise.race([servers.waiterArrived, exited]);
  await new Promise((r) => setTimeout(r, 3000));
  servers.release();
  const [code] = await exited;
  servers.close();
  return { code, output };
}
