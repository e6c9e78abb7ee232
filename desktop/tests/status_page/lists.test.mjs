// The status window's Plugins and Connected lists, the refresh button and the footer.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, stopBrowser, withPage, engineAnswers, advance, answer, calls, clearCalls, text, visible, settle } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const rowsOf = (page, list) => page.$$eval(`#${list} .row`, (all) => all.map((row) => [
  row.querySelector(".row-title").textContent, row.querySelector(".badge").textContent, row.querySelector(".row-detail").textContent,
]));

describe("Plugins tab", () => {
  const plugins = [
    { id: "c", name: "Reverb", vendor: "Room", kind: "effect", format: "clap" },
    { id: "a", name: "zither", vendor: "Strings", kind: "instrument", format: "vst3" },
    { id: "d", name: "Delay", vendor: "Echo", kind: "effect", format: "vst3" },
    { id: "b", name: "Bass", vendor: "Low", kind: "instrument", format: "clap" },
  ];

  it("lists instruments first, each kind by name, when the tab is chosen", async () => {
    await withPage({ answers: { plugins, status: { ...engineAnswers().status, projectLanes: 2 } } },
      async (page) => {
        assert.equal((await calls(page, "plugins")).length, 0, "not read while hidden");
        assert.equal(await text(page, "#plugins-heading"), "Plugins");
        await page.click("#tab-plugins");
        await settle(page);
        assert.equal(await text(page, "#plugins-heading"), "4 plugins on this computer");
        assert.deepEqual(await rowsOf(page, "plugins"), [
          ["Bass", "clap", "Low · instrument"], ["zither", "vst3", "Strings · instrument"],
          ["Delay", "vst3", "Echo · effect"], ["Reverb", "clap", "Room · effect"],
        ]);
        assert.equal(await page.$eval("#plugins .badge", (e) => getComputedStyle(e).textTransform), "uppercase");
        await answer(page, "plugins", plugins.slice(0, 1));
        await advance(page, 3000);
        assert.equal(await text(page, "#plugins-heading"), "4 plugins on this computer", "read only on demand");
        await page.click("#refresh");
        await settle(page);
        assert.equal(await text(page, "#plugins-heading"), "1 plugin on this computer", "and on refresh");
      });
  });
});

describe("Connected tab", () => {
  const pageRow = (changes) => ({ id: 1, site: "https://orvalune.app", browser: "Chrome", connectedSeconds: 10, idleSeconds: 0,
    playsProject: false, jobs: 0, ...changes });

  it("shows its empty text without pages", async () => {
    await withPage({}, async (page) => {
      await page.click("#tab-connected");
      await settle(page);
      assert.equal(await visible(page, "#pages-empty"), true);
      assert.equal(await text(page, "#pages-empty"), "No Orvalune tabs. Open Orvalune in Chrome or Edge to steer the app.");
      assert.equal(await page.$$eval("#pages .row", (all) => all.length), 0);
      assert.equal(await page.getAttribute("#tab-connected", "aria-label"), "Orvalune app");
    });
  });

  it("describes each page with its times, its project and its jobs", async () => {
    const cases = [
      [{ connectedSeconds: 3725, idleSeconds: 59 }, "connected · for 1 h 2 min"],
      [{ connectedSeconds: 42, idleSeconds: 0 }, "connected · for 42 s"],
      [{ connectedSeconds: 3599, idleSeconds: 60, playsProject: true }, "plays a project here · for 59 min · quiet for 1 min"],
      [{ connectedSeconds: 7200, idleSeconds: 3660, jobs: 1 }, "connected · 1 job handed over · for 2 h 0 min · quiet for 1 h 1 min"],
      [{ connectedSeconds: 60, jobs: 3, playsProject: true }, "plays a project here · 3 jobs handed over · for 1 min"],
    ];
    await withPage({ answers: { connections: cases.map(([changes], i) => pageRow({ id: i + 1, ...changes })) } }, async (page) => {
      await page.click("#tab-connected");
      await settle(page);
      assert.equal(await visible(page, "#pages-empty"), false);
      const seen = await rowsOf(page, "pages");
      assert.deepEqual(seen.map((row) => row[2]), cases.map(([, detail]) => detail));
      assert.deepEqual(seen[0].slice(0, 2), ["https://orvalune.app", "Chrome"]);
    });
  });
});

describe("Refresh button", () => {
  it("rescans MIDI, then reads the status, then the chosen tab's list, and settles 400 ms after", async () => {
    await withPage({}, async (page) => {
      await page.click("#tab-audio");
      await settle(page);
      await page.evaluate(() => { window.__bridge.held.rescan_midi = true; });
      await clearCalls(page);
      await page.click("#refresh");
      const looks = () => page.$eval("#refresh", (b) => ({ disabled: b.disabled, turning: getComputedStyle(b.querySelector("svg")).animationName }));
      assert.deepEqual(await looks(), { disabled: true, turning: "turn" });
      assert.deepEqual((await calls(page)).map((c) => c.command), ["rescan_midi"]);
      await page.evaluate(() => window.__bridge.pending.shift().reject("gone"));
      await settle(page);
      assert.deepEqual((await calls(page)).map((c) => c.command), ["rescan_midi", "status", "audio_devices"],
        "a failed rescan still reads on");
      await advance(page, 399);
      assert.equal((await looks()).disabled, true);
      await advance(page, 1);
      assert.deepEqual(await looks(), { disabled: false, turning: "none" });
      assert.equal(await page.getAttribute("#refresh", "title"), "Refresh — look for MIDI and audio devices again");
      assert.equal(await page.getAttribute("#refresh", "aria-label"), "Refresh");
    });
  });

  it("keeps its icon still when the system asks for less motion", async () => {
    await withPage({ reducedMotion: "reduce" }, async (page) => {
      await page.evaluate(() => { window.__bridge.held.rescan_midi = true; });
      await page.click("#refresh");
      assert.equal(await page.$eval("#refresh svg", (svg) => getComputedStyle(svg).animationName), "none");
      assert.equal(await page.$eval("#refresh", (b) => b.disabled), true);
    });
  });
});

describe("Footer", () => {
  it("opens the site", async () => {
    await withPage({}, async (page) => {
      await page.click("#open-site");
      await settle(page);
      assert.deepEqual((await calls(page, "open_site")).map((c) => c.args), [{}]);
    });
  });
});
