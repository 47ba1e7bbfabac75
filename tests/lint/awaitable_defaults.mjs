// Finds awaitable functions that give a parameter of a type with a
// destructor a default. g++ 12 builds such a default (and any braced
// aggregate argument) inside the co_await and then destroys it twice: the
// process aborts in free() when the awaited call ends. Callers name the value
// first instead, so these declarations take no default at all.
//
// A default is allowed only for a type known to have no destructor to run:
// built-in arithmetic types, pointers, std::chrono durations and time
// points, std::string_view, std::optional of such a type, the enumerations
// declared in the scanned sources, and the types the sources assert to be
// trivially destructible (`static_assert(std::is_trivially_destructible_v<T>)`
// beside the type, so the compiler keeps the claim true), and references to a
// type asserted abstract (`std::is_abstract_v<T>`): no temporary of it can
// be made. Anything else is reported.
//
//   node awaitable_defaults.mjs <folder or file>...   exits 1 on a finding

import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const kSourceExtensions = new Set([".hpp", ".cpp", ".h", ".cc", ".ipp"]);

// Comments, string and character literals become spaces (newlines kept), so
// offsets still give line numbers and no bracket inside them counts.
export function blankNonCode(text) {
  const out = text.split("");
  const blank = (from, to) => {
    for (let i = from; i < to; ++i) if (out[i] !== "\n") out[i] = " ";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (c === "/" && next === "/") {
      const end = text.indexOf("\n", i);
      const stop = end < 0 ? text.length : end;
      blank(i, stop);
      i = stop;
    } else if (c === "/" && next === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      blank(i, stop);
      i = stop;
    } else if (c === "R" && next === '"' && !/\w/.test(text[i - 1] ?? "")) {
      const open = text.indexOf("(", i + 2);
      const delimiter = text.slice(i + 2, open);
      const close = text.indexOf(`)${delimiter}"`, open);
      const stop = close < 0 ? text.length : close + delimiter.length + 2;
      blank(i + 1, stop);
      i = stop;
    } else if (c === '"' || (c === "'" && !/[0-9a-fA-F]/.test(text[i - 1] ?? ""))) {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== "\n") j += text[j] === "\\" ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out.join("");
}

// The names of the enumerations, and of the types asserted to be trivially
// destructible, that the code declares; and of the types asserted abstract.
export function trivialNames(code, abstract = new Set()) {
  const names = new Set();
  for (const m of code.matchAll(/static_assert\s*\(\s*std::is_abstract_v\s*<\s*((?:\w+::)*\w+)\s*>/g))
    abstract.add(m[1].split("::").at(-1));
  for (const m of code.matchAll(/\benum\s+(?:class\s+|struct\s+)?([A-Za-z_]\w*)/g)) names.add(m[1]);
  for (const m of code.matchAll(/static_assert\s*\(\s*std::is_trivially_destructible_v\s*<\s*((?:\w+::)*\w+)\s*>/g))
    names.add(m[1].split("::").at(-1));
  return names;
}

const kOpen = { "(": ")", "[": "]", "{": "}", "<": ">" };

// The index just past the bracket that closes the one at `at`. Angle brackets
// count only where they open a template argument list.
function skipBalanced(code, at) {
  const stack = [];
  for (let i = at; i < code.length; ++i) {
    const c = code[i];
    if (c === "<" && !/[\w:>]\s*$/.test(code.slice(Math.max(0, i - 80), i))) continue;
    if (c in kOpen) {
      stack.push(kOpen[c]);
    } else if (c === ")" || c === "]" || c === "}" || c === ">") {
      if (c === ">" && stack.at(-1) !== ">") continue;  // a comparison or an arrow
      if (c !== ">") while (stack.at(-1) === ">") stack.pop();  // a stray `<`
      stack.pop();
      if (stack.length === 0) return i + 1;
    }
  }
  return code.length;
}

// The parameters of the list `(...)` starting at `open`, split at top-level
// commas.
function parameters(code, open) {
  const close = skipBalanced(code, open) - 1;
  const params = [];
  let start = open + 1;
  for (let i = open + 1; i < close; ++i) {
    const c = code[i];
    if (c in kOpen && (c !== "<" || /[\w:]\s*$/.test(code.slice(Math.max(0, i - 80), i)))) {
      i = skipBalanced(code, i) - 1;
    } else if (c === ",") {
      params.push({ text: code.slice(start, i), at: start });
      start = i + 1;
    }
  }
  params.push({ text: code.slice(start, close), at: start });
  return params.filter((p) => p.text.trim() !== "");
}

// The offset of the `=` that starts a parameter's default, or -1.
function defaultSign(param) {
  for (let i = 0; i < param.length; ++i) {
    const c = param[i];
    if (c in kOpen && (c !== "<" || /[\w:]\s*$/.test(param.slice(0, i)))) {
      i = skipBalanced(param, i) - 1;
    } else if (c === "=" && !"=!<>".includes(param[i - 1] ?? "") && param[i + 1] !== "=") {
      return i;
    }
  }
  return -1;
}

const kTrivialTypes = [
  /^(?:std::)?(?:size_t|ptrdiff_t|nullptr_t|u?int(?:8|16|32|64|max|ptr)_t)$/,
  /^(?:(?:un)?signed\s+)?(?:bool|char|short|int|long|long\s+long|float|double|long\s+double)(?:\s+int)?$/,
  /^(?:un)?signed$/,
  /^std::chrono::[\w:]+$/,
  /^std::chrono::(?:duration|time_point)<.*>$/,
  /^std::(?:string_view|u8string_view)$/,
];

// The type of a declared parameter, without its name, qualifiers and
// reference: a default bound to a reference is a temporary of that type.
// Also whether it is a reference.
export function parameterType(declaration) {
  let type = declaration.trim().replace(/\s+/g, " ");
  // The parameter's name, when there is one: an identifier after the type.
  const named = /^(.*[*&>\w])\s*\b[A-Za-z_]\w*$/.exec(type);
  if (named && /[*&>]$|\s\S*$|\w$/.test(named[1]) && !/^(?:const|unsigned|signed|long|short)$/.test(named[1]))
    type = named[1];
  type = type.replace(/\b(?:const|volatile|constexpr)\b/g, "").replace(/\s+/g, " ").trim();
  const reference = /&$/.test(type);
  return { type: type.replace(/\s*&{1,2}$/, "").trim(), reference };
}

export function isTrivialType(type, trivial) {
  if (type.endsWith("*")) return true;
  if (kTrivialTypes.some((re) => re.test(type))) return true;
  const optional = /^std::optional<(.*)>$/.exec(type);
  if (optional) return isTrivialType(optional[1].trim(), trivial);
  return /^(?:\w+::)*\w+$/.test(type) && trivial.has(type.split("::").at(-1));
}

// Each defaulted parameter of a non-trivial type in an awaitable function
// declared in `code` (already blanked): {line, name, type}.
export function findDefaults(code, trivial, abstract = new Set()) {
  const findings = [];
  for (const m of code.matchAll(/\bawaitable\s*</g)) {
    let i = skipBalanced(code, m.index + m[0].length - 1);
    const rest = code.slice(i);
    // The declarator: a possibly qualified name, then its parameter list.
    const name = /^\s*((?:[A-Za-z_]\w*\s*::\s*)*(?:operator\s*(?:\(\s*\)|[^\s(]+)|[A-Za-z_]\w*))\s*\(/.exec(rest);
    if (!name) continue;
    const open = i + name[0].length - 1;
    for (const param of parameters(code, open)) {
      const eq = defaultSign(param.text);
      if (eq < 0) continue;
      const { type, reference } = parameterType(param.text.slice(0, eq));
      if (isTrivialType(type, trivial)) continue;
      if (reference && abstract.has(type.split("::").at(-1))) continue;
      const line = code.slice(0, param.at + eq).split("\n").length;
      findings.push({ line, name: name[1].replace(/\s+/g, ""), type });
    }
  }
  return findings;
}

function sourceFiles(root) {
  const stat = fs.statSync(root);
  if (stat.isFile()) return [root];
  const files = [];
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    if (entry.name === "node_modules" || entry.name.startsWith(".")) continue;
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) files.push(...sourceFiles(full));
    else if (kSourceExtensions.has(path.extname(entry.name))) files.push(full);
  }
  return files;
}

export function scan(roots) {
  const files = roots.flatMap(sourceFiles).sort();
  const codes = new Map(files.map((file) => [file, blankNonCode(fs.readFileSync(file, "utf8"))]));
  const trivial = new Set();
  const abstract = new Set();
  for (const code of codes.values()) for (const name of trivialNames(code, abstract)) trivial.add(name);
  const findings = [];
  for (const [file, code] of codes)
    for (const finding of findDefaults(code, trivial, abstract)) findings.push({ file, ...finding });
  return { files: files.length, findings };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const roots = process.argv.slice(2);
  if (roots.length === 0) {
    console.error("usage: awaitable_defaults.mjs <folder or file>...");
    process.exit(2);
  }
  const { files, findings } = scan(roots);
  for (const f of findings)
    console.log(`${f.file}:${f.line}: ${f.name} gives a default to a parameter of type ${f.type}, which has a ` +
                "destructor: g++ 12 destroys such a default twice when the call is awaited; remove the default " +
                "and let callers name the value");
  console.log(`${files} files scanned, ${findings.length} defaulted awaitable parameter(s) of a type with a destructor`);
  process.exit(findings.length === 0 ? 0 : 1);
}
