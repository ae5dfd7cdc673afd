// What the browser tests stand on: the real program and the stand-in server, each in temporary
// folders of its own on loopback, and Debian's Chromium driven through playwright-core.
//
// The program and the stand-in server are found through BRINMOOR_SYNC_BIN and
// BRINMOOR_DEVSERVER_BIN (CTest sets both); screenshots go to BRINMOOR_SCREENSHOTS.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const repository = path.resolve(new URL('.', import.meta.url).pathname, '../..');

export const screenshotDir =
  process.env.BRINMOOR_SCREENSHOTS || path.join(repository, 'build', 'screenshots');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through CTest`);
  return value;
}

// How long a test waits for anything that should come about by itself; an upper bound only.
export const patience = 60000;

// Polls `check` until it gives a truthy value, which is returned; fails after `ms` with the
// message of the last error `check` threw, which may say what it saw.
export async function waitFor(what, check, ms = patience) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Waits until `read` gives `want`; a failure says what it gave last.
export async function waitForValue(what, read, want, ms = patience) {
  return waitFor(what, async () => {
    const seen = await read();
    if (seen !== want) throw new Error(`still ${JSON.stringify(seen)}, not ${JSON.stringify(want)}`);
    return true;
  }, ms);
}

// Waits until the remote picker `picker` lists a folder below the server's root; a failure says
// what the picker showed instead: its error, or the tree as far as it got.
export async function waitForRemoteTree(picker) {
  const listed = picker.locator('.tree-root li.tree-node li.tree-node').first();
  await waitFor('the server folders in the remote picker', async () => {
    if (await listed.isVisible()) return true;
    const error = picker.locator('.client-error-message');
    if (await error.count()) throw new Error(`the picker says: ${await error.textContent()}`);
    throw new Error(`the picker shows: ${(await picker.locator('.modal-body').innerText()).slice(0, 400)}`);
  });
}

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// A child process whose output is kept for the failure message.
class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.output = '';
    this.process = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = once(this.process, 'exit');
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { this.output += text; });
    }
  }

  running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  // Sends `signal` and waits for the end; a process still there after 15 s is killed.
  async stop(signal = 'SIGINT') {
    if (this.running()) this.process.kill(signal);
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, 15000, 'late'); });
    const outcome = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (outcome === 'late') {
      this.process.kill('SIGKILL');
      await this.exited;
      throw new Error(`${this.name} did not end on ${signal}`);
    }
  }

  describe() {
    return `${this.name} (exit ${this.process.exitCode}, signal ${this.process.signalCode}) said:\n${this.output}`;
  }
}

// The stand-in server over `root`, with one account. With `faults` it takes fault rules.
export class DevServer {
  static async start(root, user, password, { faults = false } = {}) {
    const dir = makeTempDir('brinmoor-devserver-');
    const passwordFile = path.join(dir, 'password');
    fs.writeFileSync(passwordFile, password + '\n', { mode: 0o600 });
    const args = ['--root', root, '--listen', '127.0.0.1:0', '--user', user, '--password-file', passwordFile];
    if (faults) args.push('--faults');
    const child = new Child('brinmoor-devserver', required('BRINMOOR_DEVSERVER_BIN'), args,
      process.env);
    const url = await waitFor('the stand-in server to print its address', () => {
      if (!child.running()) throw new Error(child.describe());
      const match = child.output.match(/^(http:\/\/127\.0\.0\.1:\d+)\s*$/m);
      return match && match[1];
    });
    const server = new DevServer();
    Object.assign(server, { child, url, dir, user, password });
    return server;
  }

  // Adds a fault rule ({method, prefix, count, action, status, delayMs}); clearFaults drops
  // them all and lets waiting requests go on.
  async addFault(rule) {
    const res = await fetch(this.url + '/_devserver/faults',
      { method: 'POST', headers: this.authorization, body: JSON.stringify(rule) });
    if (!res.ok) throw new Error(`fault refused: ${await res.text()}`);
  }

  async clearFaults() {
    const res = await fetch(this.url + '/_devserver/faults', { method: 'DELETE', headers: this.authorization });
    if (!res.ok) throw new Error(`faults not cleared: ${await res.text()}`);
  }

  get authorization() {
    return { Authorization: 'Basic ' + Buffer.from(`${this.user}:${this.password}`).toString('base64') };
  }

  async stop() {
    await this.child.stop('SIGTERM');
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A server that takes connections and never answers, as one whose program hangs.
export class StalledServer {
  static async start() {
    const server = new StalledServer();
    server.sockets = new Set();
    server.net = net.createServer((socket) => {
      server.sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => server.sockets.delete(socket));
    });
    server.net.listen(0, '127.0.0.1');
    await once(server.net, 'listening');
    server.url = `http://127.0.0.1:${server.net.address().port}`;
    return server;
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy();
    this.net.close();
    await once(this.net, 'close');
  }
}

// The program with a home and a settings folder of its own. Its data directory (the settings
// file's folder) is `dataDir`; the store there may be filled before the program starts.
export class Program {
  constructor() {
    this.dir = makeTempDir('brinmoor-browser-');
    this.home = path.join(this.dir, 'home');
    this.configHome = path.join(this.dir, 'config');
    this.dataDir = path.join(this.configHome, 'brinmoor-sync');
    fs.mkdirSync(this.home, { recursive: true });
    fs.mkdirSync(this.dataDir, { recursive: true });
    this.port = 0;
    // More of the program's environment for the next start, such as a longer restart wait.
    this.env = {};
    // More of the settings file, written at the first start.
    this.settings = {};
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The secret that lets a caller in, from the file the program keeps in its data directory.
  get token() {
    try {
      return fs.readFileSync(path.join(this.dataDir, 'api-token'), 'utf8').trim();
    } catch {
      return '';
    }
  }

  // The link the tray opens: it signs the browser in and lands on the page.
  get signInUrl() {
    return `${this.url}/?token=${encodeURIComponent(this.token)}`;
  }

  get authorization() {
    return { Authorization: `Bearer ${this.token}` };
  }

  // Starts the program and waits until its web interface answers. The port is chosen once and
  // kept across restarts, so the page keeps its origin (and its local storage).
  async start() {
    for (let attempt = 0; ; attempt++) {
      if (!this.port) {
        this.port = await freePort();
        fs.writeFileSync(path.join(this.dataDir, 'settings.json'), JSON.stringify({
          port: this.port, remotePollingSeconds: 1, httpTimeoutSeconds: 30, ...this.settings,
        }));
      }
      const env = {
        ...process.env,
        HOME: this.home,
        XDG_CONFIG_HOME: this.configHome,
        TZ: 'UTC',
        BRINMOOR_SETTLE_MS: '200',
        BRINMOOR_RETRY_MS: '500',
        BRINMOOR_POLL_MS: '500',
        BRINMOOR_RESTART_MS: '500',
        ...this.env,
      };
      this.child = new Child('brinmoor-sync', required('BRINMOOR_SYNC_BIN'), ['-skipTray'], env);
      try {
        await waitFor('the program to serve its page', async () => {
          if (!this.child.running()) throw new Error(this.child.describe());
          const res = await fetch(this.url + '/profile/', { headers: this.authorization });
          return res.ok;
        });
        return;
      } catch (e) {
        // Another process may have taken the chosen port in the meantime: choose again.
        const ended = !this.child.running();
        await this.child.stop('SIGKILL');
        if (!ended || attempt >= 2) throw e;
        this.port = 0;
      }
    }
  }

  // An interrupt, as a user's Ctrl+C; the program ends itself after its one-second wait.
  async stop() {
    if (this.child) await this.child.stop('SIGINT');
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Calls the program's JSON interface as the page does; resolves with the envelope.
  async api(method, route, input) {
    let url = this.url + route;
    const init = { method, headers: this.authorization };
    if (method === 'GET' && input !== undefined) {
      url += '?' + encodeURIComponent(JSON.stringify(input));
    } else if (input !== undefined) {
      init.body = JSON.stringify(input);
      init.headers['Content-Type'] = 'application/json';
    }
    const res = await fetch(url, init);
    return res.json();
  }

  // Adds activity-log entries to the store, with the store's own encoding: a key is the JSON
  // text of "<when>_<type>", a value the entry's JSON text, which may name its profile and
  // count its repeats ("profile", "count", "last").
  seedLog(entries) {
    const lines = [];
    for (const e of entries) {
      lines.push(JSON.stringify(`${e.when}_${e.type}`));
      const value = { when: e.when, type: e.type, log: e.log };
      for (const key of ['profile', 'count', 'last']) if (e[key] !== undefined) value[key] = e[key];
      lines.push(JSON.stringify(value));
    }
    execFileSync('mdb_load', ['-n', '-T', '-s', 'log', path.join(this.dataDir, 'sync.ds')],
      { input: lines.join('\n') + '\n' });
  }
}

// What a browser test file stands on: the program and a browser with one page whose script
// errors are kept, and, for an account `user`, a stand-in server over a temporary root holding
// the folders `serverFolders`. Made before it is started, so that a file's `after` can stop
// whatever of it got going.
export class Stage {
  constructor({ user, password, serverFolders = [], faults = false, env = {}, settings = {},
    viewport = WIDE } = {}) {
    Object.assign(this, { user, password, serverFolders, faults, viewport });
    if (user !== undefined) this.serverRoot = makeTempDir('brinmoor-server-');
    this.program = new Program();
    Object.assign(this.program.env, env);
    Object.assign(this.program.settings, settings);
  }

  // Starts the server, then the program (`beforeProgram` may lay out its home first), then the
  // browser.
  async start(beforeProgram = () => {}) {
    if (this.serverRoot) {
      for (const folder of this.serverFolders) {
        fs.mkdirSync(path.join(this.serverRoot, folder), { recursive: true });
      }
      this.server = await DevServer.start(this.serverRoot, this.user, this.password,
        { faults: this.faults });
    }
    await beforeProgram(this);
    await this.program.start();
    this.browser = await launchBrowser();
    this.page = await this.browser.newPage({ viewport: this.viewport });
    this.pageErrors = watchPageErrors(this.page);
    return this;
  }

  // A profile of the stage's server with the account's credentials; `fields` overrides any.
  profileInput(name, localPath, fields = {}) {
    return {
      name, direction: 0, conflictResolution: 0, conflictDurationSeconds: 0, active: true,
      ignore: [], localPath, remotePath: `/v1/file/${name.toLowerCase()}`,
      client: { url: this.server.url, user: this.user, password: this.password, token: '' },
      ...fields,
    };
  }

  // Stores a profile through the program's interface; its record as the program gave it.
  async addProfile(input) {
    const made = await this.program.api('POST', '/profile/', input);
    if (made.status !== 'success') throw new Error(`profile ${input.name} refused: ${made.message}`);
    return made.data;
  }

  async stop() {
    await this.browser?.close();
    await this.program.remove();
    await this.server?.stop();
    if (this.serverRoot) fs.rmSync(this.serverRoot, { recursive: true, force: true });
  }
}

// Whole seconds in RFC 3339, as the program writes its log times in UTC.
export function logTime(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// A fresh headless Chromium with a profile folder of its own. Its pages wait up to one patience
// for an action or a navigation: a loaded machine makes Chromium slow, and a wait that is
// answered early ends at once.
export async function launchBrowser() {
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args });
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.setDefaultTimeout(patience);
    page.setDefaultNavigationTimeout(patience);
    return page;
  };
  return browser;
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png') });
}

// The two window sizes every view is looked at in: a desktop and a phone.
export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 390, height: 844 };

// Screenshots of the page at both sizes, as NAME-1280x800.png and NAME-390x844.png; the page
// is left at the wide size.
export async function screenshots(page, name) {
  for (const size of [NARROW, WIDE]) {
    await page.setViewportSize(size);
    await screenshot(page, `${name}-${size.width}x${size.height}`);
  }
}

// Whether the page can be read without scrolling sideways.
export async function fitsWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
}

// The findings of axe-core on the page as it stands, those that are serious or critical.
export async function accessibilityFindings(page) {
  // Colours are judged as they end up, not half way through a dialog's fade.
  await waitFor('the page to stop moving', () => page.evaluate(() =>
    document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity)));
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    // Evaluated through the driver: the page's own rules let no inline script in.
    await page.evaluate(fs.readFileSync(path.join(repository, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8'));
  }
  const result = await page.evaluate(async () => {
    const found = await window.axe.run(document, { resultTypes: ['violations'] });
    return found.violations.map((v) => ({
      id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5),
    }));
  });
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// Fails the test when the page reports a script error.
export function watchPageErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}
