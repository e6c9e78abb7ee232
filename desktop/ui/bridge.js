// Gives the status page the program's commands as window.orvalune, over the Qt web channel that
// the program offers its own pages: invoke(command, args) gives a promise of the command's answer,
// rejected with its error text; version() gives the program's version. Calls made before the
// channel is up wait for it. The program places this script, and Qt's qwebchannel.js before it,
// ahead of the page's own scripts.
"use strict";
(() => {
  const bridge = new Promise((resolve, reject) => {
    if (typeof QWebChannel !== "function" || typeof qt === "undefined" || !qt.webChannelTransport) {
      reject("The program's bridge is not available");
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => resolve(channel.objects.orvalune));
  });
  bridge.catch(() => {});

  // The program answers {"answer": value} or {"error": text}; a call it could not take at all
  // (the channel gives no answer) is rejected too.
  function answerOf(reply) {
    let read;
    try {
      read = JSON.parse(reply);
    } catch {
      throw "The program's answer could not be read";
    }
    if (typeof read.error === "string") throw read.error;
    return read.answer;
  }

  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify(args ?? {});
    } catch (error) {
      return Promise.reject(`The arguments of "${command}" could not be sent: ${error.message}`);
    }
    return bridge
      .then((object) => object.invoke(String(command), text))
      .then(answerOf, (error) => Promise.reject(error ?? "The program did not take the call"));
  }

  function version() {
    return bridge.then((object) => object.version());
  }

  Object.defineProperty(window, "orvalune", { value: Object.freeze({ invoke, version }), enumerable: true });
})();
