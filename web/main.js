// Placeholder page: proves the bridge until the real page lands.
document.addEventListener("DOMContentLoaded", async () => {
  const app = document.getElementById("app");
  app.textContent = "Wird geprüft...";
  try {
    app.textContent = "Launcher v" + (await window.murvek.call("get_launcher_version"));
  } catch (e) {
    app.textContent = String(e);
  }
});
