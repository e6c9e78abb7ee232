// Writes the program's version beside the heading and into the title; without it the page keeps
// its plain title.
"use strict";
(() => {
  let asked;
  try {
    asked = Promise.resolve(window.orvalune.version());
  } catch (error) {
    return;
  }
  asked.then((version) => {
    if (typeof version !== "string" || version === "") return;
    document.getElementById("version").textContent = version;
    document.title = `Orvalune Engine ${version}`;
  }, () => {});
})();
