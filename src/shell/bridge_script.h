// The bridge object injected into the local page before its scripts run.
#pragma once

namespace sorvio::shell {

// "@TOKEN@" is replaced by a per-run secret: messages without it are dropped.
// "@BINARY_BASE@" is the address of the shell's binary path.
inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__SORVIO_BRIDGE__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvio;
  if (!channel) return;
  var token = '@TOKEN@';
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var nextListener = 1;
  // Calls made in one turn of the page go to the shell in one message.
  var outbox = [];
  function flush() {
    var calls = outbox;
    outbox = [];
    try {
      channel.postMessage('{"token":' + JSON.stringify(token) + ',"calls":[' + calls.map(function (c) { return c.text; }).join(',') + ']}');
    } catch (e) {
      calls.forEach(function (c) {
        var p = pending.get(c.id);
        if (!p) return;
        pending.delete(c.id);
        p.reject(String((e && e.message) || e));
      });
    }
  }
  var bridge = Object.freeze({
    binaryBase: '@BINARY_BASE@',
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        var text;
        try {
          text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          pending.delete(id);
          reject(String((e && e.message) || e));
          return;
        }
        if (outbox.length === 0) queueMicrotask(flush);
        outbox.push({ id: id, text: text });
      });
    },
    listen: function (event, handler) {
      var id = nextListener++;
      listeners.set(id, { event: String(event), handler: handler });
      return id;
    },
    unlisten: function (id) {
      listeners.delete(id);
    }
  });
  var inbound = Object.freeze({
    reply: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    emit: function (event, payload) {
      listeners.forEach(function (l) {
        if (l.event !== event) return;
        try { l.handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
      });
    }
  });
  Object.defineProperty(window, '__SORVIO_BRIDGE__', { value: bridge });
  Object.defineProperty(window, '__SORVIO_BRIDGE_IN__', { value: inbound });
})();)JS";

}  // namespace sorvio::shell
