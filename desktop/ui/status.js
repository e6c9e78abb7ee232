// The status window's script. Everything it shows is polled from the program's commands through
// window.orvalune (invoke(command, args) gives a promise of the answer, rejected with the error
// text); nothing is pushed to it. A command that fails leaves what it feeds as it was, and the next
// poll tries again. Runs on the page's one thread; polls of a kind may overlap, the later answer wins.
"use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  const all = (selector) => Array.from(document.querySelectorAll(selector));

  const STATUS_EVERY_MS = 80;
  const LEVELS_EVERY_MS = 50;
  const JOBS_EVERY_MS = 250;
  const LIST_EVERY_MS = 1000;
  const HOLD_FALL = 0.85;
  const VOLUME_STEP = 1 / 16;
  const VOLUME_HOLD_MS = 1200;
  const MIDI_DOT_MS = 160;
  const MIDI_TAB_MS = 2500;
  const NOTICE_MS = 3500;
  const REFRESH_SETTLE_MS = 400;
  const PROJECT_TABS = ["overview", "audio", "midi", "plugins", "connected"];
  const IDLE_TABS = ["overview", "audio", "midi", "connected"];
  const INPUT_HINT = "Pick the input under Audio. It opens while you record, or with Test mic.";

  const state = {
    tab: "overview",
    mode: null,
    seenNotes: null,
    inputOpen: false,
    knownMidi: null,
    held: { left: 0, right: 0, input: 0 },
    jobCards: new Map(),
    jobOrder: [],
    volume: null,
    heldVolume: null,
    queuedVolume: null,
    sendingVolume: false,
    parkedLevel: null,
    side: "output",
    tables: { outputs: null, inputs: null },
  };

  function invoke(command, args = {}) {
    try {
      return Promise.resolve(window.orvalune.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function plural(count, word) {
    return `${count} ${word}${count === 1 ? "" : "s"}`;
  }

  // ---- text helpers ----

  function decibels(peak) {
    return 20 * Math.log10(Math.max(peak, 1e-9));
  }

  // Halves round upward (-59.5 reads -59).
  function dbfs(peak) {
    const rounded = Math.round(decibels(peak));
    return `${rounded === 0 ? 0 : rounded} dBFS`;
  }

  function meterShare(peak) {
    return Math.min(1, Math.max(0, (decibels(peak) + 60) / 60));
  }

  function duration(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return `${s} s`;
    if (s < 3600) return `${Math.floor(s / 60)} min`;
    return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  }

  // The device behind a set of MIDI port texts: the words all of them share from the first word
  // on, else the first text whole ("Keys MIDI" and "Keys DIN THRU" are the keyboard "Keys").
  function deviceName(texts) {
    const words = texts.map((text) => text.split(/\s+/).filter(Boolean));
    const shared = [];
    for (let i = 0; i < words[0].length; i++) {
      if (!words.every((list) => list[i] === words[0][i])) break;
      shared.push(words[0][i]);
    }
    return shared.length > 0 ? shared.join(" ") : texts[0];
  }

  // ---- tabs and mode ----

  function chooseTab(tab) {
    state.tab = tab;
    for (const button of all(".tabs [role=tab]")) {
      const chosen = button.dataset.tab === tab;
      button.setAttribute("aria-selected", String(chosen));
      $(`panel-${button.dataset.tab}`).hidden = !chosen;
    }
    return readTabList();
  }

  // The list of the chosen tab, for the tabs that have one.
  function readTabList() {
    if (state.tab === "audio") return readDevices();
    if (state.tab === "plugins") return readPlugins();
    if (state.tab === "connected") return readPages();
    return Promise.resolve();
  }

  function applyMode(mode) {
    if (mode === state.mode) return;
    state.mode = mode;
    const shown = mode === "project" ? PROJECT_TABS : IDLE_TABS;
    for (const button of all(".tabs [role=tab]")) button.hidden = !shown.includes(button.dataset.tab);
    if (!shown.includes(state.tab)) chooseTab("overview");
  }

  // ---- notice ----

  let noticeTimer = null;
  function showNotice(text, kind) {
    $("notice-text").textContent = text;
    $("notice-dot").className = `dot ${kind === "connected" ? "accent" : ""}`;
    $("notice").hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { $("notice").hidden = true; }, NOTICE_MS);
  }

  // ---- status ----

  let midiTabTimer = null;
  function noticeMidi(texts) {
    const known = state.knownMidi;
    state.knownMidi = new Set(texts);
    if (known === null) return;
    const added = texts.filter((text) => !known.has(text));
    const gone = Array.from(known).filter((text) => !state.knownMidi.has(text));
    if (added.length > 0) {
      showNotice(`${deviceName(added)} connected`, "connected");
      $("tab-midi").classList.add("fresh");
      clearTimeout(midiTabTimer);
      midiTabTimer = setTimeout(() => $("tab-midi").classList.remove("fresh"), MIDI_TAB_MS);
    } else if (gone.length > 0) {
      showNotice(`${deviceName(gone)} disconnected`, "disconnected");
    }
  }

  let midiDotTimer = null;
  function flashMidiDot(count) {
    if (state.seenNotes !== null && count !== state.seenNotes) {
      $("midi-dot").classList.add("lit");
      clearTimeout(midiDotTimer);
      midiDotTimer = setTimeout(() => $("midi-dot").classList.remove("lit"), MIDI_DOT_MS);
    }
    state.seenNotes = count;
  }

  function showHeader(s) {
    const lanes = s.projectLanes;
    $("state-dot").className = `dot ${s.problem ? "problem" : "good"}`;
    let text = "Running";
    if (s.problem) text = s.problem;
    else if (lanes !== null && lanes !== undefined) text = `Running · ${plural(lanes, "track")}`;
    setText($("state-text"), text);
  }

  function showOutput(s) {
    const rate = s.sampleRate;
    setText($("playing-on"), rate > 0 ? `${s.outputDevice} · ${rate / 1000} kHz` : "Starting…");
    setText($("driver"), s.driver ? s.driver : "—");
    setText($("buffer"), rate > 0
      ? `${s.bufferFrames} frames · ${(s.bufferFrames / rate * 1000).toFixed(1)} ms`
      : "—");
  }

  function showMidi(s) {
    const inputs = s.midiInputs || [];
    setText($("midi-devices"), inputs.length > 0 ? inputs.join(", ") : "No devices");
    setText($("last-note"), s.lastNote ? s.lastNote : "No notes yet");
    flashMidiDot(s.noteCount);
    setText($("keyboard"), s.keyboard
      ? "Orvalune Keyboard is on for other music apps"
      : (s.keyboardProblem ? s.keyboardProblem : "Off"));
  }

  function showInput(s) {
    const device = s.audioInput;
    state.inputOpen = device !== null && device !== undefined;
    setText($("input-name"), state.inputOpen ? `Open · ${device}` : "Closed (opens while you record)");
    let dot = "";
    let text;
    if (s.recording) {
      dot = "recording";
      text = `Recording · ${device ?? ""}`;
    } else if (state.inputOpen) {
      dot = "good";
      text = `Listening · ${device}`;
    } else {
      text = `Closed · ${s.preferredInput ?? "System default"}`;
    }
    $("mic-dot").className = `dot ${dot}`;
    setText($("mic-state"), text);
    for (const button of all(".test-mic")) {
      button.setAttribute("aria-pressed", String(Boolean(s.testingInput)));
      setText(button, s.testingInput ? "Stop test" : "Test mic");
    }
  }

  function showStatus(s) {
    noticeMidi(s.midiInputs || []);
    applyMode(s.projectLanes !== null && s.projectLanes !== undefined ? "project" : "idle");
    showHeader(s);
    showOutput(s);
    showMidi(s);
    showInput(s);
  }

  function pollStatus() {
    return invoke("status").then(showStatus, () => {});
  }

  // ---- levels ----

  function showMeter(element, peak) {
    element.style.clipPath = `inset(0 ${(1 - meterShare(peak)) * 100}% 0 0)`;
  }

  function micNote(peak) {
    if (!state.inputOpen) return INPUT_HINT;
    if (peak >= 1) return "Clipping — turn the input gain down";
    if (peak > 0.001) return dbfs(peak);
    return "Silent";
  }

  function outNote(peak) {
    if (peak < 0.001) return "Silent";
    return peak >= 1 ? "Clipping — turn it down" : dbfs(peak);
  }

  function drawSpectrum(bands) {
    const canvas = $("spectrum");
    const s = window.devicePixelRatio || 1;
    const box = canvas.getBoundingClientRect();
    const width = Math.round(box.width * s);
    const height = Math.round(box.height * s);
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const context = canvas.getContext("2d");
    context.clearRect(0, 0, width, height);
    context.fillStyle = getComputedStyle(canvas).getPropertyValue("--good").trim();
    const w = width / Math.max(1, bands.length);
    bands.forEach((value, i) => {
      const v = Math.min(1, Math.max(0, Number(value) || 0));
      const h = Math.max(s, v * height);
      context.globalAlpha = v > 0 ? 0.9 : 0.25;
      context.fillRect(i * w + s, height - h, w - 2 * s, h);
    });
    context.globalAlpha = 1;
  }

  function showLevels(l) {
    const held = state.held;
    held.left = Math.max(Number(l.peakLeft) || 0, held.left * HOLD_FALL);
    held.right = Math.max(Number(l.peakRight) || 0, held.right * HOLD_FALL);
    held.input = Math.max(Number(l.inputPeak) || 0, held.input * HOLD_FALL);
    showMeter($("meter-left"), held.left);
    showMeter($("meter-right"), held.right);
    for (const meter of all(".input-meter")) showMeter(meter, held.input);
    setText($("mic-note"), micNote(held.input));
    if (state.tab !== "overview") return;
    setText($("out-note"), outNote(Math.max(held.left, held.right)));
    drawSpectrum(Array.isArray(l.bands) ? l.bands : []);
  }

  function pollLevels() {
    return invoke("levels").then(showLevels, () => {});
  }

  // ---- jobs ----

  function makeJobCard(id) {
    const card = document.createElement("div");
    card.className = "job";
    card.innerHTML = `<div class="job-top"><span class="job-title"></span><span class="job-state"></span></div>
      <div class="job-detail"></div><div class="job-track"><div class="job-bar"></div></div>
      <div class="job-buttons"><button type="button" class="go">Go to file</button>
      <button type="button" class="download">Download</button></div>`;
    card.querySelector(".go").addEventListener("click", () => {
      invoke("open_job", { id, download: false }).catch(() => {});
    });
    card.querySelector(".download").addEventListener("click", () => {
      invoke("open_job", { id, download: true }).catch(() => {});
    });
    return card;
  }

  function jobStateText(job, progress) {
    if (job.state === "running") return `${Math.round(progress)} %`;
    if (job.state === "done") return "Done";
    if (job.state === "failed") return "Failed";
    return "Stopped";
  }

  function fillJobCard(card, job) {
    const progress = Math.min(100, Math.max(0, Number(job.progress) || 0));
    const kind = ["running", "done", "failed"].includes(job.state) ? job.state : "stopped";
    card.className = `job ${kind}`;
    setText(card.querySelector(".job-title"), job.title ?? "");
    setText(card.querySelector(".job-state"), jobStateText(job, progress));
    const detail = card.querySelector(".job-detail");
    const text = job.error || job.summary || "";
    setText(detail, text);
    detail.hidden = text === "";
    card.querySelector(".job-bar").style.width = `${progress}%`;
    card.querySelector(".job-buttons").hidden = !job.link;
    card.querySelector(".download").hidden = !job.download;
  }

  function showJobs(jobs) {
    const list = Array.isArray(jobs) ? jobs : [];
    const cards = new Map();
    for (const job of list) {
      const card = state.jobCards.get(job.id) ?? cards.get(job.id) ?? makeJobCard(job.id);
      fillJobCard(card, job);
      cards.set(job.id, card);
    }
    state.jobCards = cards;
    const order = list.map((job) => job.id);
    // A card stays in place while the list keeps its members and order, so its bar keeps gliding.
    const same = order.length === state.jobOrder.length && order.every((id, i) => id === state.jobOrder[i]);
    if (!same) $("jobs").replaceChildren(...order.map((id) => cards.get(id)));
    state.jobOrder = order;
    $("jobs-empty").hidden = list.length > 0;
  }

  function pollJobs() {
    return invoke("jobs").then(showJobs, () => {});
  }

  // ---- rows of Plugins and Connected ----

  function makeRow(title, badge, detail) {
    const row = document.createElement("div");
    row.className = "row";
    const top = document.createElement("div");
    top.className = "row-top";
    const name = document.createElement("span");
    name.className = "row-title";
    name.textContent = title;
    const mark = document.createElement("span");
    mark.className = "badge";
    mark.textContent = badge;
    top.append(name, mark);
    const line = document.createElement("div");
    line.className = "row-detail";
    line.textContent = detail;
    row.append(top, line);
    return row;
  }

  function pageDetail(page) {
    let text = page.playsProject ? "plays a project here" : "connected";
    if (page.jobs > 0) text += ` · ${plural(page.jobs, "job")} handed over`;
    text += ` · for ${duration(page.connectedSeconds)}`;
    if (page.idleSeconds >= 60) text += ` · quiet for ${duration(page.idleSeconds)}`;
    return text;
  }

  function showPages(pages) {
    const list = Array.isArray(pages) ? pages : [];
    $("pages").replaceChildren(...list.map((page) => makeRow(page.site, page.browser, pageDetail(page))));
    $("pages-empty").hidden = list.length > 0;
  }

  function readPages() {
    return invoke("connections").then(showPages, () => {});
  }

  function showPlugins(plugins) {
    const list = Array.isArray(plugins) ? plugins.slice() : [];
    const rank = (plugin) => (plugin.kind === "instrument" ? 0 : 1);
    list.sort((a, b) => rank(a) - rank(b) || String(a.name).localeCompare(String(b.name)));
    setText($("plugins-heading"), `${plural(list.length, "plugin")} on this computer`);
    $("plugins").replaceChildren(...list.map((plugin) =>
      makeRow(plugin.name, plugin.format, `${plugin.vendor} · ${plugin.kind}`)));
  }

  function readPlugins() {
    return invoke("plugins").then(showPlugins, () => {});
  }

  // ---- Audio: device tables ----

  function deviceRows(devices, systemWide) {
    const rows = systemWide ? [] : [{ value: "", label: "System default", kind: "Follows the system" }];
    for (const device of Array.isArray(devices) ? devices : []) {
      rows.push({ value: device.name, label: device.name, kind: device.kind ? device.kind : "—" });
    }
    return rows;
  }

  function showTable(which, rows, chosen, choose) {
    const key = JSON.stringify([rows, chosen]);
    if (state.tables[which] === key) return;
    state.tables[which] = key;
    $(which).replaceChildren(...rows.map((row) => {
      const option = document.createElement("div");
      option.className = "device-row";
      option.setAttribute("role", "option");
      option.setAttribute("aria-selected", String(row.value === chosen));
      option.tabIndex = 0;
      option.title = row.label;
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = row.label;
      const kind = document.createElement("span");
      kind.className = "kind";
      kind.textContent = row.kind;
      option.append(name, kind);
      const pick = () => choose(row.value);
      option.addEventListener("click", pick);
      option.addEventListener("keydown", (event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          pick();
        }
      });
      return option;
    }));
  }

  function chooseDevice(command, device) {
    invoke(command, { device }).then(() => readDevices(), () => {});
  }

  // ---- Audio: volume ----

  function shownLevel() {
    const held = state.heldVolume;
    if (held && (Date.now() > held.until || Math.abs(state.volume.level - held.level) <= 0.01)) {
      state.heldVolume = null;
    }
    return state.heldVolume ? state.heldVolume.level : state.volume.level;
  }

  function isSilent(level) {
    return state.volume.muted === true || (state.parkedLevel !== null && level === 0);
  }

  function showVolume() {
    const hasVolume = state.volume !== null;
    $("volume-row").hidden = !hasVolume;
    $("volume-note").hidden = hasVolume;
    if (!hasVolume) return;
    const level = shownLevel();
    if (state.parkedLevel !== null && level > 0) state.parkedLevel = null;
    const silent = isSilent(level);
    $("volume").value = String(level);
    $("mute").checked = silent;
    $("speaker").setAttribute("aria-pressed", String(silent));
    $("volume-row").classList.toggle("silent", silent);
  }

  function sendVolume() {
    if (state.sendingVolume || state.queuedVolume === null) return;
    const level = state.queuedVolume;
    state.queuedVolume = null;
    state.sendingVolume = true;
    const next = () => {
      state.sendingVolume = false;
      sendVolume();
    };
    invoke("set_output_volume", { level }).then(next, next);
  }

  function chooseLevel(value) {
    if (state.volume === null) return;
    const level = Math.min(1, Math.max(0, Number(value) || 0));
    state.heldVolume = { level, until: Date.now() + VOLUME_HOLD_MS };
    showVolume();
    state.queuedVolume = level;
    sendVolume();
  }

  function pressMute() {
    if (state.volume === null) return;
    if (state.parkedLevel !== null) {
      const level = state.parkedLevel;
      state.parkedLevel = null;
      chooseLevel(level);
      return;
    }
    const level = shownLevel();
    const silent = isSilent(level);
    invoke("set_output_muted", { muted: !silent }).then(() => readDevices(), () => {
      if (silent || state.volume === null) return;
      state.parkedLevel = level;
      chooseLevel(0);
      readDevices();
    });
  }

  function wheelVolume(event) {
    event.preventDefault();
    if (state.volume === null) return;
    const vertical = Math.abs(event.deltaY) > Math.abs(event.deltaX);
    const movement = vertical ? -event.deltaY : event.deltaX;
    const factor = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? 0.02 : 0.002;
    chooseLevel(shownLevel() + movement * factor);
  }

  function showDevices(d) {
    const systemWide = Boolean(d.systemWide);
    const chosenOutput = d.followsDefault && !systemWide ? "" : (d.output ?? "");
    showTable("outputs", deviceRows(d.outputs, systemWide), chosenOutput,
      (device) => chooseDevice("set_output_device", device));
    showTable("inputs", deviceRows(d.inputs, systemWide), d.input ?? "",
      (device) => chooseDevice("set_input_device", device));
    if (typeof d.volume !== "number") {
      state.volume = null;
      state.heldVolume = null;
      state.parkedLevel = null;
    } else {
      state.volume = { level: d.volume, muted: d.muted };
    }
    showVolume();
  }

  function readDevices() {
    return invoke("audio_devices").then(showDevices, () => {});
  }

  function chooseSide(side) {
    state.side = side;
    for (const button of all(".switch [role=tab]")) {
      const chosen = button.dataset.side === side;
      button.setAttribute("aria-selected", String(chosen));
      $(`audio-${button.dataset.side}`).hidden = !chosen;
    }
  }

  // ---- keys, refresh and the rest of the controls ----

  function onKey(event) {
    if (!event.altKey || event.ctrlKey || event.metaKey) return;
    const focus = document.activeElement;
    if (focus && focus.closest("select, [role=listbox]")) return;
    let act = null;
    if (event.code === "KeyM") act = pressMute;
    else if (event.key === "ArrowUp") act = () => chooseLevel(shownLevel() + VOLUME_STEP);
    else if (event.key === "ArrowDown") act = () => chooseLevel(shownLevel() - VOLUME_STEP);
    if (act === null || state.volume === null) return;
    event.preventDefault();
    act();
  }

  function refresh() {
    const button = $("refresh");
    button.disabled = true;
    button.classList.add("turning");
    const settle = () => setTimeout(() => {
      button.disabled = false;
      button.classList.remove("turning");
    }, REFRESH_SETTLE_MS);
    invoke("rescan_midi").catch(() => {})
      .then(pollStatus)
      .then(readTabList)
      .then(settle, settle);
  }

  function wire() {
    for (const button of all(".tabs [role=tab]")) {
      button.addEventListener("click", () => { chooseTab(button.dataset.tab); });
    }
    for (const button of all(".switch [role=tab]")) {
      button.addEventListener("click", () => chooseSide(button.dataset.side));
    }
    for (const button of all(".test-mic")) {
      button.addEventListener("click", () => {
        const on = button.getAttribute("aria-pressed") !== "true";
        invoke("test_input", { on }).catch(() => {});
      });
    }
    $("refresh").addEventListener("click", refresh);
    $("open-site").addEventListener("click", () => { invoke("open_site").catch(() => {}); });
    $("volume").addEventListener("input", () => chooseLevel($("volume").value));
    $("speaker").addEventListener("click", pressMute);
    $("mute").addEventListener("change", () => {
      $("mute").checked = !$("mute").checked;  // the mute press decides what it shows
      pressMute();
    });
    $("volume-row").addEventListener("wheel", wheelVolume, { passive: false });
    document.addEventListener("keydown", onKey);
  }

  wire();
  pollStatus();
  setInterval(pollStatus, STATUS_EVERY_MS);
  setInterval(pollLevels, LEVELS_EVERY_MS);
  setInterval(pollJobs, JOBS_EVERY_MS);
  setInterval(() => { if (state.tab === "connected") readPages(); }, LIST_EVERY_MS);
  setInterval(() => { if (state.tab === "audio") readDevices(); }, LIST_EVERY_MS);
})();
