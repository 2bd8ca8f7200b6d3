// The launcher page: builds the screen once, then drives install, update and launch from the
// single action button, showing progress and outcomes in the bottom bar.

const SCREEN = `
<div class="launcher">
  <!-- Hero Banner -->
  <div class="hero">
    <div class="hero-bg"></div>
    <div class="hero-particles" id="particles" aria-hidden="true"></div>
    <div class="hero-content">
      <div class="game-logo">MURVEK</div>
      <div class="game-subtitle">TELGARD</div>
      <div class="game-tagline">Von der Zelle zur Zivilisation</div>
    </div>
  </div>

  <!-- Game Cards -->
  <div class="games-section">
    <div class="game-card active" id="card-lite">
      <span class="card-badge badge-active" role="paragraph">AKTIV</span>
      <div class="card-title">Murvek: Lite</div>
      <div class="card-version" id="card-version">v0.0.0 Alpha</div>
      <div class="card-desc">2D Pixel-Art Zellphase. Fressen, fliehen, entwickeln.</div>
    </div>
    <div class="game-card locked" id="card-normal">
      <span class="card-badge badge-coming" role="paragraph">COMING SOON</span>
      <div class="card-title">Murvek: Normal</div>
      <div class="card-version">TBA</div>
      <div class="card-desc">Erweiterte Version mit mehr Phasen und Details.</div>
    </div>
    <div class="game-card locked" id="card-voll">
      <span class="card-badge badge-coming" role="paragraph">COMING SOON</span>
      <div class="card-title">Murvek: Vollversion</div>
      <div class="card-version">TBA</div>
      <div class="card-desc">3D Unreal Engine — das ultimative Evolutions-Erlebnis.</div>
    </div>
  </div>

  <!-- Bottom Bar -->
  <div class="bottom-bar">
    <div class="bottom-left">
      <div class="status">
        <div class="status-dot" id="status-dot" aria-hidden="true"></div>
        <span class="status-text" id="status-text" role="status"
          aria-live="polite">Wird geprüft...</span>
      </div>
      <span class="version-info" id="version-info" role="paragraph">Launcher — Korrin Games</span>
    </div>
    <div class="bottom-right">
      <div class="progress-container" id="progress-container">
        <div class="progress-bar" role="progressbar" aria-label="Download-Fortschritt"
          aria-valuemin="0" aria-valuemax="100" aria-valuenow="0" aria-describedby="status-text">
          <div class="progress-fill" id="progress-fill"></div>
        </div>
        <span class="progress-text" id="progress-text" aria-hidden="true">0%</span>
      </div>
      <button class="play-btn" id="action-btn" aria-disabled="true">LADEN...</button>
    </div>
  </div>

  <!-- News Bar -->
  <div class="news-bar">
    <span class="news-label" role="paragraph">NEWS</span>
    <span class="news-text" role="paragraph">Murvek: Telgard Alpha v0.1 — Zellphase mit verhaltensgetriebener Evolution, 80+ Traits, 4 Diaettypen. Viel Spass beim Testen! — Korrin Games</span>
  </div>
</div>
`;

const PARTICLE_COUNT = 20;
const LAUNCH_SETTLE_MS = 3000;
// The screen stays out of layout until the start-up answers are in, this long at most: its first
// layout and paint take a good part of a frame, and answers arriving meanwhile wait behind them.
const FIRST_STATE_WAIT_MS = 50;
// How often a page that came back during an install asks whether it has ended.
const INSTALL_POLL_MS = 250;

// What the bottom bar shows in each page state.
const UPDATE_OFFERED = {
  label: "AKTUALISIEREN",
  button: "update",
  light: "update-available",
  status: "Update verfügbar",
};
const PRESENTATION = {
  not_installed: {
    label: "INSTALLIEREN",
    button: "install",
    light: "not-installed",
    status: "Spiel nicht installiert",
  },
  downloading: {
    label: "LÄDT...",
    button: "disabled",
    light: "downloading",
    status: "Download wird gestartet...",
  },
  installed: { label: "SPIELEN", button: null, light: "ready", status: "Spiel bereit" },
  update_available: UPDATE_OFFERED,
  // A failed install offers the same button as an update: a click retries into the same folder.
  install_failed: UPDATE_OFFERED,
  launching: {
    label: "STARTET...",
    button: "disabled",
    light: null,
    status: "Spiel wird gestartet...",
  },
};

// No state until the first check has answered: the button does nothing meanwhile.
let pageState = null;
let installPath = "";

const byId = (id) => document.getElementById(id);
const call = (command, args = {}) => window.murvek.call(command, args);

function errorMessage(error) {
  return error instanceof Error ? error.message : String(error);
}

// The status line is a live region from the start: screen readers announce what changes in it,
// an error at once. Each text comes as a new child: the web view tells assistive technology of
// a child that comes, not of text that changes in place.
function setStatus(text, urgent = false) {
  const line = byId("status-text");
  line.setAttribute("aria-live", urgent ? "assertive" : "polite");
  const message = document.createElement("span");
  message.setAttribute("role", "paragraph");
  message.textContent = text;
  line.replaceChildren(message);
}

function showError(text) {
  setStatus(text, true);
}

function showProgress(percent) {
  byId("progress-fill").style.width = `${percent}%`;
  byId("progress-text").textContent = `${percent}%`;
  // A finished download may report more than its total; the bar's value stays in its range.
  document.querySelector(".progress-bar").setAttribute("aria-valuenow", Math.min(percent, 100));
}

function shortPath(path) {
  const parts = path.split(/[/\\]/);
  return parts.length > 3 ? "..." + parts.slice(-3).join("/") : path;
}

function progressView(downloaded, total, speed) {
  // Halves round up; a finished download may report more than its total, so no clamp.
  const percent = total > 0 ? Math.floor((downloaded / total) * 100 + 0.5) : 0;
  const mb = (bytes) => (bytes / 1000000).toFixed(1);
  return {
    percent,
    status: `${mb(downloaded)} / ${mb(total)} MB — ${speed.toFixed(1)} MB/s`,
  };
}

async function refreshVersionLine() {
  const path = shortPath(installPath);
  let line;
  try {
    line = `Launcher v${await call("get_launcher_version")} — ${path}`;
  } catch {
    line = `Launcher — ${path}`;
  }
  byId("version-info").textContent = line;
}

function showScreen() {
  byId("app").hidden = false;
}

function enterState(state) {
  showScreen();
  pageState = state;
  const { label, button: buttonClass, light: lightClass, status } = PRESENTATION[state];
  const button = byId("action-btn");
  const light = byId("status-dot");
  const progress = byId("progress-container");

  button.className = "play-btn";
  light.className = "status-dot";

  button.textContent = label;
  if (buttonClass) button.classList.add(buttonClass);
  if (buttonClass === "disabled") button.setAttribute("aria-disabled", "true");
  else button.removeAttribute("aria-disabled");
  if (lightClass) light.classList.add(lightClass);
  setStatus(status);
  progress.classList.toggle("visible", state === "downloading");

  if (state === "downloading") {
    showProgress(0);
  } else if (state === "installed" && installPath !== "") {
    refreshVersionLine();
  }
}

function showVersion(version) {
  const line = byId("card-version");
  if (line) line.textContent = `v${version} Alpha`;
}

function onProgress({ downloaded, total, speed_mbps }) {
  // An install this page did not start (it began before a reload) is followed all the same.
  if (pageState !== "downloading") enterState("downloading");
  const view = progressView(downloaded, total, speed_mbps);
  showProgress(view.percent);
  setStatus(view.status);
}

function installSucceeded(version) {
  showVersion(version);
  enterState("installed");
}

function installFailed(message) {
  console.error("Install failed:", message);
  // The path is set by now, so the next click retries into the same folder.
  enterState("install_failed");
  showError(`Fehler: ${message}`);
}

async function downloadAndInstall(folder) {
  enterState("downloading");
  try {
    installSucceeded(await call("download_and_install", { installPath: folder }));
  } catch (error) {
    installFailed(errorMessage(error));
  }
}

async function chooseFolderAndInstall() {
  let folder;
  try {
    const defaultPath = await call("get_default_install_path");
    folder = await call("dialog.open", {
      directory: true,
      multiple: false,
      title: "Installationsort wählen",
      defaultPath,
    });
  } catch {
    return;
  }
  if (folder === null || folder === undefined) return;
  installPath = folder;
  await downloadAndInstall(folder);
}

let launchSettle = null;

async function launch() {
  enterState("launching");
  try {
    await call("launch_game");
  } catch (error) {
    const message = errorMessage(error);
    console.error("Launch failed:", message);
    showError(`Start fehlgeschlagen: ${message}`);
  }
  // A game that failed at once may have been reported before this answer.
  if (pageState === "launching")
    launchSettle = setTimeout(() => enterState("installed"), LAUNCH_SETTLE_MS);
}

// The game ended within the launch window with a failure: say so until the next action.
function onGameStartFailed(text) {
  if (pageState !== "launching") return;
  clearTimeout(launchSettle);
  enterState("installed");
  showError(`Fehler: ${text}`);
}

function onActionClick() {
  switch (pageState) {
    case "not_installed":
      chooseFolderAndInstall();
      break;
    case "update_available":
    case "install_failed":
      downloadAndInstall(installPath);
      break;
    case "installed":
      launch();
      break;
    default:
      // downloading, launching: the running flow owns the button.
      break;
  }
}

function selectCard(key) {
  for (const card of document.querySelectorAll(".game-card")) card.classList.remove("active");
  byId(`card-${key}`).classList.add("active");
}

function createParticles() {
  const layer = byId("particles");
  for (let i = 0; i < PARTICLE_COUNT; i++) {
    const particle = document.createElement("div");
    particle.className = "particle";
    const size = 2 + Math.random() * 4;
    particle.style.width = `${size}px`;
    particle.style.height = `${size}px`;
    particle.style.left = `${Math.random() * 100}%`;
    particle.style.bottom = `${Math.random() * 20}%`;
    particle.style.animationDelay = `${Math.random() * 8}s`;
    particle.style.animationDuration = `${6 + Math.random() * 6}s`;
    layer.appendChild(particle);
  }
}

// The last status text the self-update wrote, so that a failed one can take it back.
let selfUpdateStatus = null;

function showSelfUpdateStatus(text) {
  selfUpdateStatus = text;
  setStatus(text);
}

async function checkLauncherUpdate() {
  try {
    const info = await call("check_launcher_update");
    if (info.update_available) {
      showSelfUpdateStatus(`Launcher-Update v${info.latest_version} wird installiert...`);
      await call("update_launcher");
    }
    const version = await call("get_launcher_version");
    byId("version-info").textContent = `Launcher v${version} — Korrin Games`;
  } catch {
    // A failed check or update says nothing: the launcher stays the one it was. Its last
    // progress text, if still shown, gives way to what the page state says.
    if (selfUpdateStatus !== null && byId("status-text").textContent === selfUpdateStatus) {
      setStatus(pageState ? PRESENTATION[pageState].status : "Wird geprüft...");
    }
  }
}

// A page loaded again while an install of this launcher runs (a reload, a restarted web
// process) has missed its events and will not get its reply: it shows where the install stands
// and asks until it has ended. An install that failed before the page came back is shown as
// failed. Answers whether the page took its state from there.
async function resumeInstall() {
  let install;
  try {
    install = await call("get_install_state");
  } catch {
    return false;
  }
  if (!install || (!install.running && install.error === null)) return false;
  try {
    const status = await call("check_game_installed");
    if (status.installed && status.version) showVersion(status.version);
  } catch {
    // The card keeps its placeholder until the install names its version.
  }
  installPath = install.install_path;
  if (install.running) {
    enterState("downloading");
    if (install.progress) onProgress(install.progress);
    if (install.status !== null) setStatus(install.status);
    while (install.running) {
      await new Promise((resume) => setTimeout(resume, INSTALL_POLL_MS));
      try {
        install = await call("get_install_state");
      } catch {
        // Asked again at the next turn.
      }
    }
  }
  if (install.error === null) installSucceeded(install.version);
  else installFailed(install.error);
  return true;
}

async function checkInstallation() {
  let status;
  try {
    status = await call("check_game_installed");
  } catch {
    enterState("not_installed");
    return;
  }
  if (!status.installed || !status.path) {
    enterState("not_installed");
    return;
  }
  installPath = status.path;
  if (status.version) showVersion(status.version);
  let update = false;
  try {
    update = (await call("check_for_updates")).update_available === true;
  } catch {
    // Without the server the installed game is still playable.
  }
  enterState(update ? "update_available" : "installed");
}

async function start() {
  const app = byId("app");
  app.hidden = true;
  app.innerHTML = SCREEN;
  setTimeout(showScreen, FIRST_STATE_WAIT_MS);
  createParticles();
  byId("action-btn").addEventListener("click", onActionClick);
  byId("card-lite").addEventListener("click", () => selectCard("lite"));

  const bridge = window.murvek;
  try {
    // Sent together, answered in the order sent; the checks wait until all of them stand.
    await Promise.all([
      bridge.listen("download-progress", (e) => onProgress(e.payload)),
      bridge.listen("download-status", (e) => setStatus(e.payload)),
      bridge.listen("download-complete", () => enterState("installed")),
      bridge.listen("launcher-update-status", (e) => showSelfUpdateStatus(e.payload)),
      bridge.listen("game-start-failed", (e) => onGameStartFailed(e.payload)),
    ]);
  } catch {
    // Without the events the page cannot follow a download: stay on the initial screen.
    showScreen();
    return;
  }

  checkLauncherUpdate();
  if (await resumeInstall()) return;
  await checkInstallation();
}

document.addEventListener("DOMContentLoaded", start);
