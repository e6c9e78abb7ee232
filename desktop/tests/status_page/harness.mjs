// Opens the status window's page in Debian's chromium, served from desktop/ui/ under the program's
// content security policy, with a fake window.orvalune in place before the page's scripts run and
// the page's clock in the test's hands (timers fire only when a test moves time on).
import { readFile, mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiFolder = path.resolve(here, "../../ui");
export const outputFolder = process.env.STATUS_PAGE_OUTPUT ?? path.resolve(here, "../../../build-test/test-output/status_page");

const ORIGIN = "http://orvalune.localhost";
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: https:";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

// What the program's commands answer with an engine that has just started, in their key order.
export function engineAnswers() {
  return {
    status: {
      running: true, problem: null, outputDevice: "Speakers", driver: "WASAPI", sampleRate: 48000,
      bufferFrames: 128, midiInputs: [], audioInput: null, recording: false, testingInput: false,
      inputDevices: [], preferredInput: null, plugins: 0, keyboard: false, keyboardProblem: null,
      projectLanes: null, lastNote: null, noteCount: 0,
    },
    levels: { peakLeft: 0, peakRight: 0, bands: [], inputPeak: 0 },
    jobs: [],
    connections: [],
    plugins: [],
    audio_devices: {
      outputs: [{ name: "Speakers", kind: "" }, { name: "Headphones", kind: "" }],
      inputs: [{ name: "Line In", kind: "" }],
      output: "Speakers", followsDefault: true, input: null, volume: null, muted: null, systemWide: false,
    },
    rescan_midi: null, open_job: null, open_site: null, set_input_device: null, set_output_device: null,
    test_input: null, set_output_volume: null, set_output_muted: null,
  };
}

// The fake bridge, run in the page before any of its scripts. Answers come from window.__bridge,
// which the tests change; every call is recorded with the page's (fake) time.
function installBridge({ answers, version }) {
  const bridge = {
    answers,
    failures: {
      set_output_volume: "The output volume is set on macOS only so far",
      set_output_muted: "The output is muted on macOS only so far",
    },
    held: {},
    pending: [],
    calls: [],
    version,
  };
  window.__bridge = bridge;
  window.orvalune = {
    invoke(command, args) {
      bridge.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)), at: Date.now() });
      if (bridge.held[command]) {
        return new Promise((resolve, reject) => bridge.pending.push({ command, args, resolve, reject }));
      }
      if (command in bridge.failures) return Promise.reject(bridge.failures[command]);
      if (!(command in bridge.answers)) return Promise.reject(`There is no command "${command}"`);
      return Promise.resolve(structuredClone(bridge.answers[command]));
    },
    version() {
      return bridge.version === null ? Promise.reject("no version") : Promise.resolve(bridge.version);
    },
  };
}

let browser = null;

export async function startBrowser() {
  browser = await chromium.launch({
    executablePath: process.env.ORVALUNE_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

export async function stopBrowser() {
  await browser?.close();
  browser = null;
}

// A page of the status window at 480 x 640. `answers` replaces the engine's defaults key by key.
// `version` null makes the bridge refuse to give one.
export async function openPage({ answers = {}, version = "0.7.8", scheme = "light", reducedMotion = "no-preference" } = {}) {
  const context = await browser.newContext({
    viewport: { width: 480, height: 640 }, colorScheme: scheme, reducedMotion, deviceScaleFactor: 1,
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await page.route(`${ORIGIN}/**`, async (route) => {
    const name = new URL(route.request().url()).pathname.slice(1) || "index.html";
    try {
      const body = await readFile(path.join(uiFolder, path.basename(name)));
      await route.fulfill({
        status: 200, body,
        headers: { "content-type": TYPES[path.extname(name)] ?? "application/octet-stream", "content-security-policy": POLICY },
      });
    } catch {
      await route.fulfill({ status: 404, body: "" });
    }
  });
  // Paused before the page loads: its timers move only with advance(). The installed clock runs
  // until the pause, which must lie ahead of it: it starts a minute early, so a slow machine's gap
  // between the two calls cannot pass the pause.
  const start = Date.parse("2026-01-01T00:00:00Z");
  await page.clock.install({ time: start - 60_000 });
  await page.clock.pauseAt(start + 1000);
  await page.addInitScript(installBridge, { answers: { ...engineAnswers(), ...answers }, version });
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForFunction(() => window.__bridge.calls.some((call) => call.command === "status"));
  await settle(page);
  return { page, problems, close: () => context.close() };
}

// Lets the answers already given reach the page (promise callbacks run between evaluations).
export async function settle(page) {
  for (let i = 0; i < 3; i++) await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

export async function answer(page, command, value) {
  await page.evaluate(([c, v]) => { window.__bridge.answers[c] = v; }, [command, value]);
}

export async function status(page, changes) {
  await page.evaluate((c) => Object.assign(window.__bridge.answers.status, c), changes);
}

export async function calls(page, command) {
  return page.evaluate((c) => window.__bridge.calls.filter((call) => !c || call.command === c), command ?? null);
}

export async function clearCalls(page) {
  await page.evaluate(() => { window.__bridge.calls.length = 0; });
}

export async function text(page, selector) {
  return page.$eval(selector, (element) => element.textContent);
}

export async function visible(page, selector) {
  return page.$eval(selector, (element) => element.checkVisibility());
}

export async function screenshot(page, name) {
  await mkdir(outputFolder, { recursive: true });
  const file = path.join(outputFolder, name);
  await page.screenshot({ path: file });
  return file;
}

// Runs `body` on a fresh page and closes it; the page must have logged no error and met no
// refusal of its content policy on the way.
export async function withPage(options, body) {
  const opened = await openPage(options);
  try {
    await body(opened.page);
    if (opened.problems.length > 0) throw new Error(opened.problems.join("\n"));
  } finally {
    await opened.close();
  }
}
