// Light or dark: the system's preference until the user picks one, which is remembered.
const KEY = "korvex.theme";

function stored() {
  try {
    const v = localStorage.getItem(KEY);
    return v === "dark" || v === "light" ? v : null;
  } catch {
    return null;
  }
}

const media = () => window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)");

export function currentTheme() {
  return document.documentElement.dataset.theme || (media()?.matches ? "dark" : "light");
}

function apply(theme, button) {
  if (theme) document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
  if (button) {
    const dark = currentTheme() === "dark";
    button.textContent = dark ? "☀ Light" : "☾ Dark";
    button.setAttribute("aria-pressed", String(dark));
    button.title = dark ? "Switch to the light theme" : "Switch to the dark theme";
  }
}

// Wires the topbar button; without a stored choice the page follows the system live.
export function initTheme(button) {
  apply(stored(), button);
  media()?.addEventListener?.("change", () => apply(stored(), button));
  button?.addEventListener("click", () => {
    const next = currentTheme() === "dark" ? "light" : "dark";
    try {
      localStorage.setItem(KEY, next);
    } catch {
      // Private windows may refuse storage; the choice still holds for this page.
    }
    apply(next, button);
  });
}
