// The line's page: tiles from the server-sent events of /events (the whole of
// them first, then only those that changed), the figures beside them, and a unit's history from /api/unit. Every value from the server
// goes into the page as text (textContent), never as markup.
"use strict";

(function () {
  var stationBoxes = {};   // station name -> its section
  var portTiles = {};      // station + "\u0000" + port -> its tile

  function el(tag, className, text) {
    var e = document.createElement(tag);
    if (className) { e.className = className; }
    if (text !== undefined && text !== null) { e.textContent = String(text); }
    return e;
  }

  function byId(id) { return document.getElementById(id); }

  function when(iso) {
    return iso ? iso.replace("T", " ").replace(/\.\d+Z$/, "Z") : "-";
  }

  function size(bytes) {
    if (bytes === null || bytes === undefined) { return ""; }
    var units = ["B", "KiB", "MiB", "GiB"], i = 0, v = bytes;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
    return (i ? v.toFixed(1) : String(v)) + " " + units[i];
  }

  function pct(v) { return v === null || v === undefined ? "-" : v.toFixed(1) + " %"; }

  function setText(e, text) {
    if (e.textContent !== text) { e.textContent = text; }
  }

  function stationBox(name) {
    var box = stationBoxes[name];
    if (!box) {
      box = el("section", "station");
      box.dataset.station = name;
      var head = el("h2");
      head.appendChild(el("span", "name", name));
      head.appendChild(el("span", "badge"));
      head.appendChild(el("span", "seen note"));
      box.appendChild(head);
      box.appendChild(el("div", "ports"));
      stationBoxes[name] = box;
      var list = byId("stations"), names = Object.keys(stationBoxes).sort(), at = names.indexOf(name);
      list.insertBefore(box, at + 1 < names.length ? stationBoxes[names[at + 1]] : null);
    }
    return box;
  }

  function renderStation(s) {
    var box = stationBox(s.station);
    box.className = "station " + s.state;
    setText(box.querySelector(".badge"), s.state);
    setText(box.querySelector(".seen"), s.seen ? "last sign of life " + when(s.seen) : "no sign of life");
  }

  function portTile(p) {
    var key = p.station + "\u0000" + p.port, tile = portTiles[key];
    if (!tile) {
      tile = el("div", "port");
      tile.dataset.station = p.station;
      tile.dataset.port = p.port;
      tile.parts = {};
      ["label", "state", "serial", "step", "transfer", "result"].forEach(function (part) {
        tile.parts[part] = tile.appendChild(el("div", part));
      });
      portTiles[key] = tile;
      var ports = stationBox(p.station).querySelector(".ports"), before = null;
      Array.prototype.some.call(ports.children, function (other) {   // kept in port order
        if (other.dataset.port > p.port) { before = other; }
        return before !== null;
      });
      ports.insertBefore(tile, before);
    }
    return tile;
  }

  function renderPort(p) {
    var tile = portTile(p), part = tile.parts;
    tile.className = "port " + p.state;
    tile.dataset.state = p.state;
    setText(part.label, "Port " + (p.port || "-"));
    setText(part.state, p.state);
    setText(part.serial, p.serial ? "Unit " + p.serial : "No serial");
    setText(part.step, p.state === "running" && p.step ? "Step " + p.step : "");
    var transfer = "";
    if (p.bytes) {
      transfer = size(p.bytes) + (p.speed ? " at " + size(p.speed) + "/s" : "");
    }
    setText(part.transfer, transfer);
    var result = "";
    if (p.state === "failed" || p.state === "stopped") {
      result = (p.failed_step ? "at " + p.failed_step : "") + (p.error ? (p.failed_step ? ": " : "") + p.error : "");
    }
    setText(part.result, result);
  }

  function removePort(key) {
    var tile = portTiles[key];
    if (tile) { tile.parentNode.removeChild(tile); delete portTiles[key]; }
  }

  function removeStation(name) {
    var box = stationBoxes[name];
    if (box) {
      Object.keys(portTiles).forEach(function (k) {
        if (portTiles[k].dataset.station === name) { delete portTiles[k]; }
      });
      box.parentNode.removeChild(box);
      delete stationBoxes[name];
    }
  }

  function renderHead(data) {
    setText(byId("where"), data.where || "");
    setText(byId("updated"), "as of " + when(data.now));
  }

  // The whole of the tiles: every one drawn, and any the page had that the
  // server no longer has taken away.
  function renderTiles(data) {
    renderHead(data);
    var seen = {};
    data.stations.forEach(function (s) { renderStation(s); seen[s.station] = true; });
    var ports = {};
    data.ports.forEach(function (p) { renderPort(p); ports[p.station + "\u0000" + p.port] = true; });
    Object.keys(portTiles).forEach(function (k) { if (!ports[k]) { removePort(k); } });
    Object.keys(stationBoxes).forEach(function (k) { if (!seen[k]) { removeStation(k); } });
  }

  // What changed since the page's last event: only those tiles are touched.
  function renderChanges(data) {
    renderHead(data);
    data.stations.forEach(renderStation);
    data.ports.forEach(renderPort);
    data.ports_gone.forEach(function (k) { removePort(k[0] + "\u0000" + k[1]); });
    data.stations_gone.forEach(removeStation);
  }

  function fill(table, rows) {
    var body = table.tBodies[0];
    while (body.firstChild) { body.removeChild(body.firstChild); }
    rows.forEach(function (cells) {
      var tr = el("tr", cells.className);
      cells.forEach(function (c) {
        var td = el("td");
        if (c && c.nodeType) { td.appendChild(c); } else { td.textContent = c === null ? "-" : String(c); }
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
  }

  function renderFigures(data) {
    setText(byId("shift-since"), when(data.since));
    fill(byId("yield"), data["yield"].map(function (r) {
      var row = [r.station, r.units, pct(r.first_pass_yield), r.target === null ? "-" : pct(r.target)];
      row.className = r.below_target ? "below" : "";
      return row;
    }));
    var most = data.pareto.length ? data.pareto[0].count : 1;
    fill(byId("pareto"), data.pareto.map(function (f) {
      var count = el("span"), bar = el("span", "bar");
      bar.style.width = Math.max(2, Math.round(80 * f.count / most)) + "px";
      count.appendChild(bar);
      count.appendChild(document.createTextNode(String(f.count)));
      return [f.step || "-", f.error || "-", count, pct(f.cumulative)];
    }));
    byId("pareto-none").hidden = data.pareto.length > 0;
  }

  function searchUnit(ev) {
    ev.preventDefault();
    var serial = byId("unit-serial").value.trim();
    if (!serial) { return; }
    var req = new XMLHttpRequest();
    req.open("GET", "api/unit?serial=" + encodeURIComponent(serial));
    req.responseType = "json";
    req.onload = function () {
      var data = req.response || {runs: []};
      setText(byId("unit-summary"), data.runs.length ? "Unit " + data.serial + ": " + data.runs.length + " run" +
              (data.runs.length === 1 ? "" : "s") : "No runs of unit " + data.serial);
      fill(byId("unit"), data.runs.map(function (r) {
        return [when(r.started), r.station, r.port || "-", r.state, r.failed_step || "-", r.error || "-"];
      }));
    };
    req.onerror = function () { setText(byId("unit-summary"), "The server did not answer."); };
    req.send();
  }

  function connect() {
    var events = new EventSource("events");
    var state = byId("connection");
    events.onopen = function () { state.className = "connection up"; setText(state, "live"); };
    events.onerror = function () {
      state.className = "connection down";
      setText(state, "reconnecting");
      if (events.readyState === EventSource.CLOSED) {   // refused outright: start over
        setTimeout(connect, 1000);
      }
    };
    events.addEventListener("tiles", function (ev) { renderTiles(JSON.parse(ev.data)); });
    events.addEventListener("changes", function (ev) { renderChanges(JSON.parse(ev.data)); });
    events.addEventListener("figures", function (ev) { renderFigures(JSON.parse(ev.data)); });
  }

  document.addEventListener("DOMContentLoaded", function () {
    byId("unit-form").addEventListener("submit", searchUnit);
    connect();
  });
}());
