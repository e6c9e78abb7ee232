// The status window's header, Overview, MIDI tab, notices, jobs, timers and colours.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startBrowser, stopBrowser, withPage, engineAnswers, advance, status, answer, calls, clearCalls, text, visible, screenshot,
} from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const STATUS_MS = 80;
const LEVELS_MS = 50;
const JOBS_MS = 250;

describe("Status window: header and mode", () => {
  it("reads Running · 1 track with the Plugins tab, and hides the tab again with the project", async () => {
    await withPage({}, async (page) => {
      assert.equal(await text(page, "#state-text"), "Running");
      assert.equal(await visible(page, "#tab-plugins"), false);
      for (const [lanes, line] of [[1, "Running · 1 track"], [2, "Running · 2 tracks"], [0, "Running · 0 tracks"]]) {
        await status(page, { projectLanes: lanes });
        await advance(page, STATUS_MS);
        assert.equal(await text(page, "#state-text"), line);
        assert.equal(await visible(page, "#tab-plugins"), true);
      }
      await page.click("#tab-plugins");
      assert.equal(await visible(page, "#panel-plugins"), true);
      await status(page, { projectLanes: null });
      await advance(page, STATUS_MS);
      assert.equal(await text(page, "#state-text"), "Running");
      assert.equal(await visible(page, "#tab-plugins"), false);
      assert.equal(await page.getAttribute("#tab-overview", "aria-selected"), "true");
      assert.equal(await visible(page, "#panel-overview"), true);
      assert.equal(await visible(page, "#panel-plugins"), false);
    });
  });

  it("shows the problem with the orange dot and no output while there is no engine", async () => {
    const problem = "Another Orvalune engine already runs on this computer (port 47800).";
    const answers = {
      status: {
        running: false, problem, outputDevice: "", driver: "", sampleRate: 0, bufferFrames: 0, midiInputs: [],
        audioInput: null, recording: false, testingInput: false, inputDevices: [], preferredInput: null,
        plugins: 0, keyboard: false, keyboardProblem: null, projectLanes: null, lastNote: null, noteCount: 0,
      },
    };
    await withPage({ answers }, async (page) => {
      assert.equal(await text(page, "#state-text"), problem);
      assert.equal(await page.$eval("#state-dot", (e) => getComputedStyle(e).backgroundColor), "rgb(194, 65, 12)");
      assert.equal(await text(page, "#playing-on"), "Starting…");
      assert.equal(await text(page, "#driver"), "—");
      assert.equal(await text(page, "#buffer"), "—");
      await status(page, { problem: null, running: true });
      await advance(page, STATUS_MS);
      assert.equal(await page.$eval("#state-dot", (e) => getComputedStyle(e).backgroundColor), "rgb(31, 157, 85)");
    });
  });

  it("writes the version beside the heading and into the title, and keeps the plain title without one", async () => {
    await withPage({}, async (page) => {
      assert.equal(await text(page, "#version"), "0.7.8");
      assert.equal(await page.title(), "Orvalune Engine 0.7.8");
    });
    await withPage({ version: null }, async (page) => {
      assert.equal(await text(page, "#version"), "");
      assert.equal(await page.title(), "Orvalune Engine");
    });
  });
});

describe("Status window: output details", () => {
  const cases = [
    { sampleRate: 48000, bufferFrames: 128, driver: "WASAPI", playing: "Speakers · 48 kHz", buffer: "128 frames · 2.7 ms", shown: "WASAPI" },
    { sampleRate: 44100, bufferFrames: 256, driver: "", playing: "Speakers · 44.1 kHz", buffer: "256 frames · 5.8 ms", shown: "—" },
    { sampleRate: 0, bufferFrames: 0, driver: "JACK", playing: "Starting…", buffer: "—", shown: "JACK" },
  ];
  it("reads the device, rate, driver and buffer as the status gives them", async () => {
    await withPage({}, async (page) => {
      for (const c of cases) {
        await status(page, { sampleRate: c.sampleRate, bufferFrames: c.bufferFrames, driver: c.driver });
        await advance(page, STATUS_MS);
        assert.equal(await text(page, "#playing-on"), c.playing);
        assert.equal(await text(page, "#driver"), c.shown);
        assert.equal(await text(page, "#buffer"), c.buffer);
      }
    });
  });
});

describe("Status window: level notes and meters", () => {
  const cases = [
    { what: "a full-scale output", levels: { peakLeft: 1, peakRight: 0.2 }, out: "Clipping — turn it down" },
    { what: "an output at exactly 0.001", levels: { peakLeft: 0, peakRight: 0.001 }, out: "-60 dBFS" },
    { what: "an output below 0.001", levels: { peakLeft: 0.0009, peakRight: 0 }, out: "Silent" },
    { what: "an output at half scale", levels: { peakLeft: 0.5, peakRight: 0.25 }, out: "-6 dBFS" },
    { what: "an open input at exactly 0.001", levels: { inputPeak: 0.001 }, input: "USB Mic", mic: "Silent" },
    { what: "an open input just above 0.001", levels: { inputPeak: 0.0011 }, input: "USB Mic", mic: "-59 dBFS" },
    { what: "an open input at full scale", levels: { inputPeak: 1 }, input: "USB Mic", mic: "Clipping — turn the input gain down" },
    { what: "a closed input", levels: { inputPeak: 0.5 }, input: null,
      mic: "Pick the input under Audio. It opens while you record, or with Test mic." },
  ];
  for (const c of cases) {
    it(`writes the note for ${c.what}`, async () => {
      await withPage({}, async (page) => {
        await status(page, { audioInput: c.input ?? null });
        await advance(page, STATUS_MS);
        await answer(page, "levels", { peakLeft: 0, peakRight: 0, bands: [], inputPeak: 0, ...c.levels });
        await advance(page, LEVELS_MS);
        if (c.out) assert.equal(await text(page, "#out-note"), c.out);
        if (c.mic) assert.equal(await text(page, "#mic-note"), c.mic);
      });
    });
  }

  it("holds a peak and lets it fall by 0.85 a look, over a meter from -60 to 0 dBFS", async () => {
    await withPage({}, async (page) => {
      const clip = (selector) => page.$eval(selector, (e) => e.style.clipPath);
      await answer(page, "levels", { peakLeft: 1, peakRight: 0.1, bands: [], inputPeak: 0.001 });
      await advance(page, LEVELS_MS);
      assert.equal(await clip("#meter-left"), "inset(0px 0% 0px 0px)");
      assert.match(await clip("#meter-right"), /^inset\(0px 33\.33\d*% 0px 0px\)$/);
      assert.equal(await page.$eval("#panel-overview .input-meter", (e) => e.style.clipPath), "inset(0px 100% 0px 0px)");
      await answer(page, "levels", { peakLeft: 0, peakRight: 0, bands: [], inputPeak: 0 });
      await advance(page, LEVELS_MS);
      // 0.85 is -1.41 dB: the meter falls by 1.41 / 60 of its length.
      const fallen = await clip("#meter-left");
      const share = 1 - Number(/inset\(0px ([\d.]+)%/.exec(fallen)[1]) / 100;
      assert.ok(Math.abs(share - (1 + 20 * Math.log10(0.85) / 60)) < 1e-6, fallen);
      assert.equal(await text(page, "#out-note"), "-1 dBFS");
    });
  });

  it("leaves the output note and the spectrum alone while another tab is chosen", async () => {
    await withPage({}, async (page) => {
      await page.click("#tab-midi");
      await answer(page, "levels", { peakLeft: 1, peakRight: 1, bands: [1, 1], inputPeak: 0 });
      await advance(page, LEVELS_MS);
      assert.equal(await text(page, "#out-note"), "Silent");
      await page.click("#tab-overview");
      await advance(page, LEVELS_MS);
      assert.equal(await text(page, "#out-note"), "Clipping — turn it down");
    });
  });

  it("draws each band from the bottom in the good colour, faint where it is 0", async () => {
    await withPage({}, async (page) => {
      await answer(page, "levels", { peakLeft: 0, peakRight: 0, bands: [1, 0.5, 0, 0.25], inputPeak: 0 });
      await advance(page, LEVELS_MS);
      const seen = await page.$eval("#spectrum", (canvas) => {
        const context = canvas.getContext("2d");
        const w = canvas.width / 4;
        const pixel = (x, y) => Array.from(context.getImageData(Math.floor(x), Math.floor(y), 1, 1).data);
        return {
          size: [canvas.width, canvas.height],
          fullTop: pixel(w / 2, 1),
          halfAbove: pixel(w * 1.5, canvas.height * 0.5 - 2),
          halfBelow: pixel(w * 1.5, canvas.height * 0.5 + 2),
          zeroBottom: pixel(w * 2.5, canvas.height - 1),
          zeroAbove: pixel(w * 2.5, canvas.height - 3),
          gap: pixel(w, canvas.height - 1),
        };
      });
      assert.equal(seen.size[1], 56);
      assert.deepEqual(seen.fullTop, [31, 157, 85, 230]);
      assert.equal(seen.halfAbove[3], 0);
      assert.deepEqual(seen.halfBelow, [31, 157, 85, 230]);
      // Stored premultiplied at 25 %, the colour comes back within a few steps.
      seen.zeroBottom.slice(0, 3).forEach((channel, i) => assert.ok(Math.abs(channel - [31, 157, 85][i]) <= 3, String(seen.zeroBottom)));
      assert.equal(seen.zeroBottom[3], 64);
      assert.equal(seen.zeroAbove[3], 0);
      assert.equal(seen.gap[3], 0);
    });
  });
});

describe("Status window: MIDI and notices", () => {
  it("names a keyboard by the words its ports share, and notices its coming and going", async () => {
    await withPage({}, async (page) => {
      await status(page, { midiInputs: ["Piano"] });
      await advance(page, STATUS_MS);
      assert.equal(await visible(page, "#notice"), true, "a device newer than the first status is noticed");
      await advance(page, 3500);
      assert.equal(await visible(page, "#notice"), false);

      await status(page, { midiInputs: ["Piano", "Keys MIDI", "Keys DIN THRU"] });
      await advance(page, STATUS_MS);
      assert.equal(await text(page, "#notice-text"), "Keys connected");
      assert.equal(await page.$eval("#notice-dot", (e) => getComputedStyle(e).backgroundColor), "rgb(200, 240, 74)");
      assert.equal(await page.$eval("#tab-midi", (e) => getComputedStyle(e).borderBottomColor), "rgb(200, 240, 74)");
      assert.equal(await text(page, "#midi-devices"), "Piano, Keys MIDI, Keys DIN THRU");
      await advance(page, 2500);
      assert.equal(await page.$eval("#tab-midi", (e) => e.classList.contains("fresh")), false);
      await advance(page, 1000);
      assert.equal(await visible(page, "#notice"), false);

      await status(page, { midiInputs: ["Piano"] });
      await advance(page, STATUS_MS);
      assert.equal(await text(page, "#notice-text"), "Keys disconnected");
      assert.equal(await page.$eval("#notice-dot", (e) => getComputedStyle(e).backgroundColor), "rgb(154, 154, 154)");
      assert.equal(await page.getAttribute("#notice", "role"), "status");
      assert.equal(await page.getAttribute("#notice", "aria-live"), "polite");

      await status(page, { midiInputs: ["Alpha", "Beta Keys"] });
      await advance(page, STATUS_MS);
      assert.equal(await text(page, "#notice-text"), "Alpha connected");
      await status(page, { midiInputs: [] });
      await advance(page, STATUS_MS);
      assert.equal(await text(page, "#notice-text"), "Alpha disconnected");
      assert.equal(await text(page, "#midi-devices"), "No devices");
    });
  });

  it("only records the devices of the first status", async () => {
    await withPage({ answers: { status: { ...engineAnswers().status, midiInputs: ["Keys MIDI"] } } }, async (page) => {
      await advance(page, STATUS_MS * 3);
      assert.equal(await visible(page, "#notice"), false);
    });
  });

  it("lights the notes dot for 160 ms after the last new note and shows the note and the keyboard", async () => {
    await withPage({}, async (page) => {
      const lit = () => page.$eval("#midi-dot", (e) => e.classList.contains("lit"));
      assert.equal(await text(page, "#last-note"), "No notes yet");
      assert.equal(await text(page, "#keyboard"), "Off");
      await status(page, { noteCount: 1, lastNote: "C4 · 100 · Orvalune", keyboard: true });
      await advance(page, STATUS_MS);
      assert.equal(await lit(), true);
      assert.equal(await page.$eval("#midi-dot", (e) => getComputedStyle(e).transitionDuration), "0s");
      assert.equal(await text(page, "#last-note"), "C4 · 100 · Orvalune");
      assert.equal(await text(page, "#keyboard"), "Orvalune Keyboard is on for other music apps");
      await status(page, { noteCount: 2 });
      await advance(page, STATUS_MS);
      await advance(page, 150);
      assert.equal(await lit(), true, "a second note restarts the 160 ms");
      await advance(page, 20);
      assert.equal(await lit(), false);
      assert.equal(await page.$eval("#midi-dot", (e) => getComputedStyle(e).transitionDuration), "0.12s");
      await status(page, { keyboard: false, keyboardProblem: "The virtual port is missing" });
      await advance(page, STATUS_MS);
      assert.equal(await text(page, "#keyboard"), "The virtual port is missing");
    });
  });
});

describe("Status window: the input", () => {
  const cases = [
    { given: { audioInput: null, preferredInput: null }, mic: "Closed · System default", dot: "rgb(154, 154, 154)", side: "Closed (opens while you record)" },
    { given: { audioInput: null, preferredInput: "USB Mic" }, mic: "Closed · USB Mic", dot: "rgb(154, 154, 154)", side: "Closed (opens while you record)" },
    { given: { audioInput: "USB Mic" }, mic: "Listening · USB Mic", dot: "rgb(31, 157, 85)", side: "Open · USB Mic" },
    { given: { audioInput: "USB Mic", recording: true }, mic: "Recording · USB Mic", dot: "rgb(220, 38, 38)", side: "Open · USB Mic" },
    { given: { audioInput: null, recording: true }, mic: "Recording · ", dot: "rgb(220, 38, 38)", side: "Closed (opens while you record)" },
  ];
  it("shows its state on Overview and on the input side", async () => {
    await withPage({}, async (page) => {
      for (const c of cases) {
        await status(page, { audioInput: null, preferredInput: null, recording: false, ...c.given });
        await advance(page, STATUS_MS);
        assert.equal(await text(page, "#mic-state"), c.mic);
        assert.equal(await page.$eval("#mic-dot", (e) => getComputedStyle(e).backgroundColor), c.dot);
        assert.equal(await text(page, "#input-name"), c.side);
      }
      assert.equal(await page.$eval("#mic-dot", (e) => getComputedStyle(e).animationDuration), "1s");
    });
  });

  it("presses both Test mic buttons while the test runs and asks for the opposite", async () => {
    await withPage({}, async (page) => {
      const buttons = () => page.$$eval(".test-mic", (all) => all.map((b) => [b.textContent, b.getAttribute("aria-pressed")]));
      assert.deepEqual(await buttons(), [["Test mic", "false"], ["Test mic", "false"]]);
      await page.click("#panel-overview .test-mic");
      assert.deepEqual((await calls(page, "test_input")).map((c) => c.args), [{ on: true }]);
      await status(page, { testingInput: true, audioInput: "USB Mic" });
      await advance(page, STATUS_MS);
      assert.deepEqual(await buttons(), [["Stop test", "true"], ["Stop test", "true"]]);
      await page.click("#panel-overview .test-mic");
      assert.deepEqual((await calls(page, "test_input")).map((c) => c.args), [{ on: true }, { on: false }]);
    });
  });
});

describe("Status window: jobs", () => {
  const job = (id, changes = {}) => ({
    id, title: `Job ${id}`, summary: "Mixing", progress: 0, state: "running", error: null, link: null, download: null, ...changes,
  });

  it("keeps each job's card while it is listed, so a moving bar glides", async () => {
    await withPage({}, async (page) => {
      assert.equal(await visible(page, "#jobs-empty"), true);
      await answer(page, "jobs", [job("a", { progress: 10 })]);
      await advance(page, JOBS_MS);
      assert.equal(await visible(page, "#jobs-empty"), false);
      await page.evaluate(() => {
        window.__rebuilds = 0;
        new MutationObserver(() => { window.__rebuilds += 1; }).observe(document.getElementById("jobs"), { childList: true });
        document.querySelector(".job").dataset.first = "yes";
      });
      const card = () => page.$eval(".job", (e) => ({
        first: e.dataset.first ?? null, state: e.querySelector(".job-state").textContent,
        width: e.querySelector(".job-bar").style.width,
        glide: [getComputedStyle(e.querySelector(".job-bar")).transitionProperty, getComputedStyle(e.querySelector(".job-bar")).transitionDuration],
        detail: e.querySelector(".job-detail").checkVisibility() ? e.querySelector(".job-detail").textContent : null,
      }));
      assert.deepEqual(await card(), { first: "yes", state: "10 %", width: "10%", glide: ["width", "0.2s"], detail: "Mixing" });
      for (const [progress, shown] of [[12.5, "13 %"], [40.4, "40 %"], [99.5, "100 %"]]) {
        await answer(page, "jobs", [job("a", { progress, summary: "" })]);
        await advance(page, JOBS_MS);
        const seen = await card();
        assert.equal(seen.first, "yes");
        assert.equal(seen.state, shown);
        assert.equal(seen.width, `${progress}%`);
        assert.equal(seen.detail, null, "an empty summary hides the detail line");
      }
      assert.equal(await page.evaluate(() => window.__rebuilds), 0);
      assert.equal(await page.$eval(".job .job-buttons", (e) => e.checkVisibility()), false);

      await answer(page, "jobs", [job("b"), job("a", { progress: 50 })]);
      await advance(page, JOBS_MS);
      assert.equal(await page.evaluate(() => window.__rebuilds), 1);
      assert.deepEqual(await page.$$eval(".job-title", (all) => all.map((e) => e.textContent)), ["Job b", "Job a"]);
      assert.equal(await page.$eval(".job:nth-child(2)", (e) => e.dataset.first), "yes");

      await answer(page, "jobs", [job("b")]);
      await advance(page, JOBS_MS);
      await answer(page, "jobs", [job("b"), job("a")]);
      await advance(page, JOBS_MS);
      assert.equal(await page.$eval(".job:nth-child(2)", (e) => e.dataset.first ?? null), null, "a job that left is forgotten");

      await answer(page, "jobs", []);
      await advance(page, JOBS_MS);
      assert.equal(await page.$$eval(".job", (all) => all.length), 0);
      assert.equal(await visible(page, "#jobs-empty"), true);
    });
  });

  it("shows each state with its words, colour and buttons", async () => {
    await withPage({}, async (page) => {
      await answer(page, "jobs", [
        job("done", { state: "done", progress: 100, link: "https://site/a", download: "https://site/a.wav" }),
        job("link", { state: "done", progress: 100, link: "https://site/b" }),
        job("failed", { state: "failed", progress: 30, error: "the mix could not be written to disk (full)" }),
        job("stopped", { state: "stopped", progress: 20 }),
        job("odd", { state: "paused", progress: 20 }),
      ]);
      await advance(page, JOBS_MS);
      const cards = await page.$$eval(".job", (all) => all.map((e) => ({
        state: e.querySelector(".job-state").textContent,
        detail: e.querySelector(".job-detail").textContent,
        bar: getComputedStyle(e.querySelector(".job-bar")).backgroundColor,
        buttons: Array.from(e.querySelectorAll(".job-buttons button")).filter((b) => b.checkVisibility()).map((b) => b.textContent),
      })));
      assert.deepEqual(cards, [
        { state: "Done", detail: "Mixing", bar: "rgb(31, 157, 85)", buttons: ["Go to file", "Download"] },
        { state: "Done", detail: "Mixing", bar: "rgb(31, 157, 85)", buttons: ["Go to file"] },
        { state: "Failed", detail: "the mix could not be written to disk (full)", bar: "rgb(194, 65, 12)", buttons: [] },
        { state: "Stopped", detail: "Mixing", bar: "rgb(31, 157, 85)", buttons: [] },
        { state: "Stopped", detail: "Mixing", bar: "rgb(31, 157, 85)", buttons: [] },
      ]);
      await page.click(".job:nth-child(1) .download");
      await page.click(".job:nth-child(2) .go");
      assert.deepEqual((await calls(page, "open_job")).map((c) => c.args),
        [{ id: "done", download: true }, { id: "link", download: false }]);
    });
  });
});

describe("Status window: timers", () => {
  it("polls the status every 80 ms, the levels every 50 ms and the jobs every 250 ms", async () => {
    await withPage({}, async (page) => {
      const count = async () => {
        const all = await calls(page);
        const tally = {};
        for (const call of all) tally[call.command] = (tally[call.command] ?? 0) + 1;
        return tally;
      };
      assert.deepEqual(await count(), { status: 1 }, "one status poll at once");
      await advance(page, 1000);
      assert.deepEqual(await count(), { status: 1 + 12, levels: 20, jobs: 4 });
      const times = (await calls(page, "status")).map((c) => c.at);
      assert.deepEqual(times.slice(1).map((t, i) => t - times[i]), Array(12).fill(STATUS_MS));

      await clearCalls(page);
      await page.click("#tab-connected");
      assert.equal((await calls(page, "connections")).length, 1, "read when chosen");
      await advance(page, 2000);
      assert.equal((await calls(page, "connections")).length, 3, "and every second while chosen");
      await page.click("#tab-audio");
      await advance(page, 2000);
      assert.equal((await calls(page, "connections")).length, 3);
      assert.equal((await calls(page, "audio_devices")).length, 3);
      await page.click("#tab-overview");
      await advance(page, 2000);
      assert.equal((await calls(page, "audio_devices")).length, 3);
      assert.equal((await calls(page, "plugins")).length, 0, "plug-ins are read only on demand");
    });
  });

  it("starts the next poll while one of its kind is still unanswered", async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => { window.__bridge.held.status = true; });
      await advance(page, STATUS_MS * 3);
      assert.equal(await page.evaluate(() => window.__bridge.pending.length), 3);
    });
  });
});

describe("Status window: colours", () => {
  const roles = {
    background: ["body", "backgroundColor"],
    text: ["body", "color"],
    muted: [".version", "color"],
    lines: [".meter", "backgroundColor"],
    fill: [".card", "backgroundColor"],
    good: ["#state-dot", "backgroundColor"],
    accent: ["#side-output", "backgroundColor"],
    onAccent: ["#side-output", "color"],
  };
  const schemes = {
    light: { background: "rgb(255, 255, 255)", text: "rgb(10, 10, 10)", muted: "rgb(107, 107, 107)", lines: "rgb(230, 230, 230)",
      fill: "rgb(244, 244, 244)", good: "rgb(31, 157, 85)", accent: "rgb(200, 240, 74)", onAccent: "rgb(10, 10, 10)" },
    dark: { background: "rgb(10, 10, 10)", text: "rgb(245, 245, 245)", muted: "rgb(154, 154, 154)", lines: "rgb(38, 38, 38)",
      fill: "rgb(22, 22, 22)", good: "rgb(31, 157, 85)", accent: "rgb(200, 240, 74)", onAccent: "rgb(10, 10, 10)" },
  };
  for (const [scheme, expected] of Object.entries(schemes)) {
    it(`paints the ${scheme} scheme with its table's colours`, async () => {
      await withPage({ scheme }, async (page) => {
        const seen = {};
        for (const [role, [selector, property]] of Object.entries(roles)) {
          seen[role] = await page.$eval(selector, (e, p) => getComputedStyle(e)[p], property);
        }
        assert.deepEqual(seen, expected);
        const meter = await page.$eval(".meter-fill", (e) => getComputedStyle(e).backgroundImage);
        assert.match(meter, /rgb\(31, 157, 85\) 80%, rgb\(234, 179, 8\) 80%, rgb\(234, 179, 8\) 95%, rgb\(220, 38, 38\) 95%/);
        assert.equal(await page.$eval("body", (e) => getComputedStyle(e).fontSize), "14px");
        assert.equal(await page.$eval("body", (e) => getComputedStyle(e).userSelect), "none");
        await status(page, { projectLanes: 1, midiInputs: [] });
        await answer(page, "jobs", [{ id: "j", title: "Mix of Song", summary: "Rendering", progress: 42, state: "running",
          error: null, link: null, download: null }]);
        await answer(page, "levels", { peakLeft: 0.5, peakRight: 0.3, bands: Array.from({ length: 32 }, (_, i) => (i % 8) / 8), inputPeak: 0 });
        await advance(page, 250);
        await screenshot(page, `status-page-${scheme}.png`);
        const shown = await page.evaluate(() => ({
          heading: document.querySelector("h1").innerText,
          state: document.getElementById("state-text").innerText,
          tabs: Array.from(document.querySelectorAll(".tabs [role=tab]")).filter((t) => t.checkVisibility()).map((t) => t.innerText),
          job: document.querySelector(".job").innerText.split("\n"),
          sections: Array.from(document.querySelectorAll("#panel-overview h2")).map((h) => h.innerText),
          footer: document.getElementById("open-site").innerText,
        }));
        assert.deepEqual(shown, {
          heading: "Orvalune Engine 0.7.8", state: "Running · 1 track",
          tabs: ["Overview", "Audio", "MIDI", "Plugins", "Connected"],
          job: ["Mix of Song", "42 %", "Rendering"], sections: ["Working on", "Mic in", "Sound out"], footer: "Open Orvalune",
        });
      });
    });
  }
});
