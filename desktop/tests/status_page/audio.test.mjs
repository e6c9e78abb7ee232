// The status window's Audio tab: the device tables, the volume and its keys.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { startBrowser, stopBrowser, withPage, engineAnswers, advance, answer, calls, clearCalls, visible, settle } from "./harness.mjs";

before(startBrowser);
after(stopBrowser);

const devices = (changes = {}) => ({ ...engineAnswers().audio_devices, ...changes });
// A platform whose output reports a volume of its own.
const withVolume = (level, muted = false) => devices({ volume: level, muted, systemWide: true });

async function openAudio(page) {
  await page.click("#tab-audio");
  await settle(page);
}

const rows = (page, table) => page.$$eval(`#${table} [role=option]`, (all) => all.map((row) => [
  row.querySelector(".name").textContent, row.querySelector(".kind").textContent, row.getAttribute("aria-selected"),
]));

const volumeShown = (page) => page.evaluate(() => ({
  level: Number(document.getElementById("volume").value),
  muteBox: document.getElementById("mute").checked,
  speaker: document.getElementById("speaker").getAttribute("aria-pressed"),
  dimmed: getComputedStyle(document.getElementById("volume")).opacity === "0.4",
}));

const sent = async (page, command) => (await calls(page, command)).map((call) => call.args);

describe("Audio tab: device tables", () => {
  it("lists System default first and marks the chosen device", async () => {
    await withPage({}, async (page) => {
      await openAudio(page);
      assert.deepEqual(await rows(page, "outputs"), [
        ["System default", "Follows the system", "true"], ["Speakers", "—", "false"], ["Headphones", "—", "false"],
      ]);
      assert.deepEqual(await rows(page, "inputs"), [["System default", "Follows the system", "true"], ["Line In", "—", "false"]]);
      const cases = [
        { given: { followsDefault: false, output: "Headphones", input: "Line In" },
          outputs: ["false", "false", "true"], inputs: ["false", "true"] },
        { given: { followsDefault: true, output: "Headphones", input: null }, outputs: ["true", "false", "false"], inputs: ["true", "false"] },
      ];
      for (const c of cases) {
        await answer(page, "audio_devices", devices(c.given));
        await advance(page, 1000);
        assert.deepEqual((await rows(page, "outputs")).map((row) => row[2]), c.outputs);
        assert.deepEqual((await rows(page, "inputs")).map((row) => row[2]), c.inputs);
      }
      await answer(page, "audio_devices", devices({ systemWide: true, followsDefault: true, output: "Speakers",
        outputs: [{ name: "Speakers", kind: "Built-in" }] }));
      await advance(page, 1000);
      assert.deepEqual(await rows(page, "outputs"), [["Speakers", "Built-in", "true"]], "a system-wide control has no default row");
      assert.equal(await page.getAttribute("#outputs", "role"), "listbox");
    });
  });

  it("rebuilds a table only when its rows or its choice change", async () => {
    await withPage({}, async (page) => {
      await openAudio(page);
      await page.evaluate(() => { document.querySelector("#outputs [role=option]").dataset.kept = "yes"; });
      await advance(page, 3000);
      assert.equal(await page.$eval("#outputs [role=option]", (row) => row.dataset.kept ?? null), "yes");
      await answer(page, "audio_devices", devices({ followsDefault: false }));
      await advance(page, 1000);
      assert.equal(await page.$eval("#outputs [role=option]", (row) => row.dataset.kept ?? null), null);
    });
  });

  it("chooses a device with a click and reads the devices again when that succeeds", async () => {
    await withPage({}, async (page) => {
      await openAudio(page);
      await clearCalls(page);
      await page.click("#outputs [role=option]:nth-child(3)");
      await settle(page);
      assert.deepEqual((await calls(page)).filter((c) => c.command !== "status" && c.command !== "levels").map((c) => [c.command, c.args]),
        [["set_output_device", { device: "Headphones" }], ["audio_devices", {}]]);
      await page.click("#side-input");
      assert.equal(await visible(page, "#audio-input"), true);
      assert.equal(await visible(page, "#audio-output"), false);
      await page.click("#inputs [role=option]:nth-child(1)");
      await settle(page);
      assert.deepEqual(await sent(page, "set_input_device"), [{ device: "" }]);

      await clearCalls(page);
      await page.evaluate(() => { window.__bridge.failures.set_output_device = "The engine is not running"; });
      await page.click("#side-output");
      await page.click("#outputs [role=option]:nth-child(2)");
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_device"), [{ device: "Speakers" }]);
      assert.equal((await calls(page, "audio_devices")).length, 0, "a refused choice reads nothing");
    });
  });
});

describe("Audio tab: volume", () => {
  it("hides the volume row and shows its note for an output without a volume, where the keys do nothing", async () => {
    await withPage({}, async (page) => {
      await openAudio(page);
      assert.equal(await visible(page, "#volume-row"), false);
      assert.equal(await visible(page, "#volume-note"), true);
      await page.keyboard.press("Alt+KeyM");
      await page.keyboard.press("Alt+ArrowUp");
      await settle(page);
      assert.deepEqual([...await sent(page, "set_output_muted"), ...await sent(page, "set_output_volume")], []);
    });
  });

  it("moves the level by a sixteenth with Alt+Up and Alt+Down, and Alt+Up at 1.0 stays at 1.0", async () => {
    await withPage({ answers: { audio_devices: withVolume(1) } }, async (page) => {
      await openAudio(page);
      assert.equal(await visible(page, "#volume-row"), true);
      assert.equal(await visible(page, "#volume-note"), false);
      await page.keyboard.press("Alt+ArrowUp");
      await settle(page);
      assert.equal((await volumeShown(page)).level, 1);
      await page.keyboard.press("Alt+ArrowDown");
      await settle(page);
      assert.equal((await volumeShown(page)).level, 0.9375);
      assert.deepEqual(await sent(page, "set_output_volume"), [{ level: 1 }, { level: 0.9375 }]);
    });
  });

  it("leaves the keys to a device table that has the focus", async () => {
    await withPage({ answers: { audio_devices: withVolume(0.5) } }, async (page) => {
      await openAudio(page);
      await page.focus("#outputs [role=option]");
      await page.keyboard.press("Alt+ArrowUp");
      await page.keyboard.press("Alt+KeyM");
      await settle(page);
      assert.deepEqual([...await sent(page, "set_output_volume"), ...await sent(page, "set_output_muted")], []);
    });
  });

  it("shows a chosen level for 1200 ms, then the reported one", async () => {
    await withPage({ answers: { audio_devices: withVolume(0.5) } }, async (page) => {
      await openAudio(page);
      await page.$eval("#volume", (slider) => { slider.value = "0.75"; slider.dispatchEvent(new Event("input")); });
      await advance(page, 1000);
      assert.equal((await volumeShown(page)).level, 0.75, "held over the devices read at one second");
      await advance(page, 1000);
      assert.equal((await volumeShown(page)).level, 0.5);
      assert.deepEqual(await sent(page, "set_output_volume"), [{ level: 0.75 }]);
    });
  });

  it("sends one level at a time, the newest next, dropping those queued in between", async () => {
    await withPage({ answers: { audio_devices: withVolume(0.5) } }, async (page) => {
      await openAudio(page);
      await page.evaluate(() => { window.__bridge.held.set_output_volume = true; });
      for (const level of ["0.25", "0.375", "0.625"]) {
        await page.$eval("#volume", (slider, v) => { slider.value = v; slider.dispatchEvent(new Event("input")); }, level);
      }
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_volume"), [{ level: 0.25 }]);
      assert.equal((await volumeShown(page)).level, 0.625);
      await page.evaluate(() => window.__bridge.pending.shift().reject("The output volume is set on macOS only so far"));
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_volume"), [{ level: 0.25 }, { level: 0.625 }]);
      await page.evaluate(() => window.__bridge.pending.shift().resolve(null));
      await settle(page);
      assert.equal((await sent(page, "set_output_volume")).length, 2);
    });
  });

  it("mutes through the output, and parks the level when the output cannot mute", async () => {
    await withPage({ answers: { audio_devices: withVolume(0.5) } }, async (page) => {
      await openAudio(page);
      await clearCalls(page);
      await page.keyboard.press("Alt+KeyM");
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_muted"), [{ muted: true }]);
      assert.deepEqual(await sent(page, "set_output_volume"), [{ level: 0 }], "the refused mute parks the level");
      assert.deepEqual(await volumeShown(page), { level: 0, muteBox: true, speaker: "true", dimmed: true });
      assert.equal((await calls(page, "audio_devices")).length, 1, "and reads the devices again");

      await page.click("#speaker");
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_volume"), [{ level: 0 }, { level: 0.5 }], "the next press gives it back");
      assert.equal((await sent(page, "set_output_muted")).length, 1);
      assert.deepEqual(await volumeShown(page), { level: 0.5, muteBox: false, speaker: "false", dimmed: false });

      await page.evaluate(() => { delete window.__bridge.failures.set_output_muted; });
      await clearCalls(page);
      await page.click("#mute");
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_muted"), [{ muted: true }]);
      assert.equal((await calls(page, "audio_devices")).length, 1);
      await answer(page, "audio_devices", withVolume(0.5, true));
      await advance(page, 1000);
      assert.deepEqual(await volumeShown(page), { level: 0.5, muteBox: true, speaker: "true", dimmed: true });
      await page.keyboard.press("Alt+KeyM");
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_muted"), [{ muted: true }, { muted: false }]);
    });
  });

  it("stops at a refused unmute of a muted output", async () => {
    await withPage({ answers: { audio_devices: withVolume(0.5, true) } }, async (page) => {
      await openAudio(page);
      await clearCalls(page);
      await page.keyboard.press("Alt+KeyM");
      await settle(page);
      assert.deepEqual(await sent(page, "set_output_muted"), [{ muted: false }]);
      assert.deepEqual(await sent(page, "set_output_volume"), []);
      assert.equal((await calls(page, "audio_devices")).length, 0);
    });
  });

  it("turns the level with the wheel over its row, lines and pixels counted apart", async () => {
    const cases = [
      { what: "up by three lines", wheel: { deltaY: -3, deltaMode: 1 }, level: 0.56 },
      { what: "down by 100 pixels", wheel: { deltaY: 100, deltaMode: 0 }, level: 0.3 },
      { what: "right by 50 pixels", wheel: { deltaX: 50, deltaY: 10, deltaMode: 0 }, level: 0.6 },
      { what: "left by a line", wheel: { deltaX: -1, deltaMode: 1 }, level: 0.48 },
      { what: "far past the top", wheel: { deltaY: -1000, deltaMode: 0 }, level: 1 },
    ];
    for (const c of cases) {
      await withPage({ answers: { audio_devices: withVolume(0.5) } }, async (page) => {
        await openAudio(page);
        const stopped = await page.$eval("#volume-row", (row, init) => {
          const event = new WheelEvent("wheel", { ...init, bubbles: true, cancelable: true });
          row.dispatchEvent(event);
          return event.defaultPrevented;
        }, c.wheel);
        await settle(page);
        assert.equal(stopped, true, c.what);
        const [{ level }] = await sent(page, "set_output_volume");
        assert.ok(Math.abs(level - c.level) < 1e-9, `${c.what}: ${level}`);
      });
    }
  });
});

describe("Status window: what assistive technology reads", () => {
  it("carries the roles, states, labels and tooltips of its controls", async () => {
    await withPage({ answers: { audio_devices: withVolume(0.5) } }, async (page) => {
      await openAudio(page);
      const seen = await page.evaluate(() => {
        const attributes = (selector, names) => names.map((name) => document.querySelector(selector).getAttribute(name));
        return {
          tabBar: attributes(".tabs", ["role"]),
          tabs: Array.from(document.querySelectorAll(".tabs [role=tab]")).map((tab) => tab.getAttribute("aria-selected")),
          switch: attributes(".switch", ["role", "aria-label"]),
          options: Array.from(document.querySelectorAll("#outputs > *")).every((row) => row.getAttribute("role") === "option"),
          speaker: attributes("#speaker", ["aria-label", "title", "aria-pressed"]),
          slider: attributes("#volume", ["aria-label", "title", "min", "max", "step"]),
          muteBox: [document.querySelector("#mute").parentElement.title, document.querySelector("#mute").parentElement.textContent.trim()],
          testMic: Array.from(document.querySelectorAll(".test-mic")).map((b) => b.getAttribute("aria-pressed")),
          sections: Array.from(document.querySelectorAll("#panel-overview h2[aria-label]")).map((h) => h.getAttribute("aria-label")),
          hiddenIcons: Array.from(document.querySelectorAll("svg")).every((svg) => svg.getAttribute("aria-hidden") === "true"),
        };
      });
      assert.deepEqual(seen, {
        tabBar: ["tablist"],
        tabs: ["false", "true", "false", "false", "false"],
        switch: ["tablist", "Output or input"],
        options: true,
        speaker: ["Mute", "Mute (⌥M) — again for the volume you had", "false"],
        slider: ["Output volume", "Volume (⌥↑ / ⌥↓)", "0", "1", "0.0625"],
        muteBox: ["Mute (⌥M)", "Mute"],
        testMic: ["false", "false"],
        sections: ["Microphone or instrument input", "Sound leaving the speakers"],
        hiddenIcons: true,
      });
    });
  });
});
