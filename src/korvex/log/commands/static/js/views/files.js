// The archive's files as a folder tree, and one file's page view.
import { h, navLink, bytes, text } from "./dom.js";
import { logPanel } from "./log_panel.js";

// The listing is flat and pre-order; ids repeat across folders, so the tree is built from paths.
function buildTree(listing) {
  const root = { children: [] };
  const dirs = new Map([["", root]]);
  for (const e of listing) {
    const path = String(e.item_path ?? e.file_name);
    const cut = path.lastIndexOf("/");
    const parent = dirs.get(cut < 0 ? "" : path.slice(0, cut)) || root;
    const node = { entry: e, path, children: e.is_dir ? [] : null };
    parent.children.push(node);
    if (e.is_dir) dirs.set(path, node);
  }
  sortNaturally(root);
  return root;
}

// Names compare as people read them: numbers by value (Task-2 before Task-10), case aside.
const natural = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function sortNaturally(dir) {
  const name = (n) => String(n.entry?.file_name ?? n.path);
  dir.children.sort((a, b) => natural.compare(name(a), name(b)) || (name(a) < name(b) ? -1 : name(a) > name(b) ? 1 : 0));
  for (const c of dir.children) if (c.children) sortNaturally(c);
}

function fileRow(node, { viewHref, downloadUrl, pageUrl, isPage }) {
  const e = node.entry;
  return h(
    "li",
    { class: "file" },
    h("span", { class: "fname" }, navLink(viewHref(node.path), text(e.file_name))),
    h("span", { class: "muted size" }, bytes(e.file_size)),
    h(
      "span",
      { class: "file-actions" },
      isPage(node.path) ? h("a", { href: pageUrl(node.path), target: "_blank", rel: "noopener", class: "btn small" }, "Open page") : null,
      h("a", { href: downloadUrl(node.path), download: "", class: "btn small", title: `Download ${e.file_name}` }, "Download"),
    ),
  );
}

function dirNode(node, links, open) {
  const list = h("ul", { class: "tree files" }, node.children.map((c) => (c.children ? dirNode(c, links, false) : fileRow(c, links))));
  const d = h("details", null, h("summary", null, text(node.entry.file_name), "/", h("span", { class: "muted" }, ` (${node.children.length})`)), list);
  d.open = open;
  return h("li", { class: "dir" }, d);
}

// links: {viewHref(path), downloadUrl(path), pageUrl(path), isPage(path)}
export function renderFiles({ rid, listing, links }) {
  const tree = buildTree(Array.isArray(listing) ? listing : []);
  return [
    h("h1", null, "Files ", h("span", { class: "muted rid" }, rid)),
    tree.children.length === 0
      ? h("p", { class: "empty" }, "The archive holds no files.")
      : h("ul", { class: "tree files" }, tree.children.map((c) => (c.children ? dirNode(c, links, true) : fileRow(c, links)))),
  ];
}

// A text file paged by lines or bytes; an archived HTML/PDF page is shown in a frame instead.
export function renderFile({ rid, path, downloadUrl, pageUrl, handlers }) {
  const head = [
    h("h1", null, text(path), " ", h("span", { class: "muted rid" }, rid)),
    h(
      "div",
      { class: "actions" },
      h("a", { href: downloadUrl, download: "", class: "btn" }, "⬇ Download"),
      pageUrl ? h("a", { href: pageUrl, target: "_blank", rel: "noopener", class: "btn" }, "Open page in a new tab") : null,
    ),
  ];
  if (pageUrl) {
    // Archived pages come from the job, not from us: the server sandboxes them in an opaque origin
    // whose requests the API refuses, so their scripts may run (reports need them) without our rights.
    const sandbox = /\.html$/.test(path) ? "allow-scripts allow-popups allow-forms" : undefined;
    return { root: [...head, h("iframe", { class: "archived-page", src: pageUrl, title: path, sandbox })], makeLogPanel: null };
  }
  const slot = h("section", { class: "panel" });
  return {
    root: [...head, slot],
    makeLogPanel(mode, limit) {
      const panel = logPanel({ mode, limit, ...handlers });
      slot.replaceChildren(panel.root);
      return panel;
    },
  };
}
