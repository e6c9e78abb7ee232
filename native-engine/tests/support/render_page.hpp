// The tests' own render page: what a render page of the site does, driven by its URL's query. It
// connects to the "ws" address it was given and, by "mode":
//   frames  "start" (w, h, fps, n pictures announced as "frames", or "announce" when given), a mix
//           first when "audio" is 1 ("audio" and a WAV of "seconds"), then n pictures drawn on a
//           canvas (the picture's number in white on a grey that grows with it) as YUV 4:2:0, "end"
//   silent  "start" and n pictures, then nothing
//   close   {"type":5}, {"type":"hello","ws":...} and a close message
//   mix     "mixes" mixes (each "audio" and a WAV), a "progress" between them, then "end"
//   stems   "count" stems (each "progress", "stem" with lane "lane-{i}", no name for the first, and
//           a WAV), then "end"
//   first   a picture before any "start"
//   nothing "end" at once
//   progress a "progress" of 50, then nothing
//   error   an "error" message without a reason
#pragma once

#include <string_view>

namespace test_support {

inline constexpr std::string_view render_page_html = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>render</title></head><body><canvas id="c"></canvas><script>
const q = new URLSearchParams(location.search);
const num = (k, d) => q.has(k) ? Number(q.get(k)) : d;
const mode = q.get("mode") || "frames";
const ws = new WebSocket(q.get("ws"));
ws.binaryType = "arraybuffer";

function wav(seconds, level) {
  const rate = 48000, frames = Math.round(rate * seconds), bytes = frames * 4;
  const b = new DataView(new ArrayBuffer(44 + bytes));
  const text = (o, s) => { for (let i = 0; i < s.length; i++) b.setUint8(o + i, s.charCodeAt(i)); };
  text(0, "RIFF"); b.setUint32(4, 36 + bytes, true); text(8, "WAVE"); text(12, "fmt ");
  b.setUint32(16, 16, true); b.setUint16(20, 1, true); b.setUint16(22, 2, true);
  b.setUint32(24, rate, true); b.setUint32(28, rate * 4, true); b.setUint16(32, 4, true);
  b.setUint16(34, 16, true); text(36, "data"); b.setUint32(40, bytes, true);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(level * 32767 * Math.sin(2 * Math.PI * 440 * i / rate));
    b.setInt16(44 + 4 * i, v, true); b.setInt16(46 + 4 * i, v, true);
  }
  return b.buffer;
}

function picture(n, w, h) {
  const c = document.getElementById("c"); c.width = w; c.height = h;
  const g = c.getContext("2d");
  g.fillStyle = `rgb(${(n * 20) % 256},${(n * 20) % 256},${(n * 20) % 256})`; g.fillRect(0, 0, w, h);
  g.fillStyle = "white"; g.font = `${Math.floor(h / 2)}px sans-serif`; g.fillText(String(n), w / 8, (3 * h) / 4);
  const rgba = g.getImageData(0, 0, w, h).data;
  const out = new Uint8Array(w * h * 3 / 2), u = w * h, v = u + u / 4;
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const i = 4 * (y * w + x), r = rgba[i], gr = rgba[i + 1], bl = rgba[i + 2];
    out[y * w + x] = Math.round(16 + 0.183 * r + 0.614 * gr + 0.062 * bl);
    if (y % 2 === 0 && x % 2 === 0) {
      const k = (y / 2) * (w / 2) + x / 2;
      out[u + k] = Math.round(128 - 0.101 * r - 0.339 * gr + 0.439 * bl);
      out[v + k] = Math.round(128 + 0.439 * r - 0.399 * gr - 0.040 * bl);
    }
  }
  return out.buffer;
}

const send = (m) => ws.send(typeof m === "string" || m instanceof ArrayBuffer ? m : JSON.stringify(m));

ws.onopen = () => {
  const w = num("w", 64), h = num("h", 48), n = num("n", 10);
  if (mode === "frames" || mode === "silent") {
    send({type: "start", width: w, height: h, fps: num("fps", 25), frames: num("announce", n), audio: num("audio", 0) === 1});
    if (num("audio", 0) === 1) { send({type: "audio"}); send(wav(num("seconds", 1), 0.5)); }
    for (let i = 0; i < n; i++) send(picture(i + 1, w, h));
    if (mode === "frames") send({type: "end"});
  } else if (mode === "close") {
    send({type: 5}); send({type: "hello", ws: q.get("ws")}); ws.close(1000, "done");
  } else if (mode === "mix") {
    const mixes = num("mixes", 1);
    for (let i = 0; i < mixes; i++) { send({type: "audio"}); send({type: "progress", progress: 50}); send(wav(0.25 * (i + 1), 0.5)); }
    send({type: "end"});
  } else if (mode === "stems") {
    const count = num("count", 3);
    for (let i = 0; i < count; i++) {
      send({type: "progress", progress: (100 * i) / count});
      const stem = {type: "stem", lane: "lane-" + i, index: i, count: count};
      if (i > 0) stem.name = "Track " + i;
      send(stem); send(wav(0.25, 0.3));
    }
    send({type: "end"});
  } else if (mode === "first") {
    send(picture(1, w, h));
  } else if (mode === "nothing") {
    send({type: "end"});
  } else if (mode === "progress") {
    send({type: "progress", progress: 50});
  } else if (mode === "error") {
    send({type: "error"});
  }
};
</script></body></html>
)HTML";

}  // namespace test_support
