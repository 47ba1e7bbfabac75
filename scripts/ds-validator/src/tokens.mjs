// Tokens that read themselves: `colors: { brand: var(--color-brand) }`.

const TOKEN_CSS_PREFIX = {
  colors: '--color-',
  colorsDark: '--color-',
  spacing: '--space-',
  radii: '--radius-',
  fontFamilies: '--font-family-',
  fontSizes: '--font-size-',
  fontWeights: '--font-weight-',
  lineHeights: '--line-height-',
  letterSpacing: '--letter-spacing-',
  shadows: '--shadow-',
  borderWidths: '--border-width-',
  breakpoints: '--breakpoint-',
  zIndex: '--z-',
  opacity: '--opacity-',
  durations: '--duration-',
  easings: '--easing-',
};

const VAR_REFERENCE = /^\s*var\(\s*(--[A-Za-z0-9_-]+)/;

export function cssVarSuffix(key) {
  return key.trim().replace(/[^A-Za-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
}

function warning(path, property) {
  return {
    path,
    message:
      `\`${path}\` is \`var(${property})\` — the property this entry declares, so it reads itself. That is invalid ` +
      'at computed-value time, and because the overlay is emitted at `:root` after the design system\'s stylesheet ' +
      `it also overrides the real value. The entry has been dropped, so the design system's own \`${property}\` stands.`,
    hintTitle: 'A token that passes itself through deletes itself.',
    hintSuggestion:
      "Delete the entry. A `tokens:` value only needs writing when it differs from the design system's; to keep " +
      "the design system's value, say nothing. Aliasing a DIFFERENT property (`var(--color-brand)` under a " +
      'different key) is fine and unaffected.',
  };
}

function readsItself(value, property) {
  return typeof value === 'string' && VAR_REFERENCE.exec(value)?.[1] === property;
}

export function selfReferentialTokenWarnings(doc) {
  const warnings = [];
  for (const [category, prefix] of Object.entries(TOKEN_CSS_PREFIX)) {
    const map = doc.tokens?.[category];
    if (!map) continue;
    for (const [key, value] of Object.entries(map)) {
      if (typeof value !== 'string') continue;
      const suffix = cssVarSuffix(key);
      if (suffix === '') continue;
      const property = prefix + suffix;
      if (readsItself(value, property)) warnings.push(warning(`tokens.${category}.${key}`, property));
    }
  }
  for (const mode of ['light', 'dark']) {
    for (const [key, value] of Object.entries(doc.shadcnTheme?.[mode] ?? {})) {
      if (typeof value !== 'string') continue;
      const property = key.startsWith('--') ? key : `--${key}`;
      if (readsItself(value, property)) warnings.push(warning(`shadcnTheme.${mode}.${key}`, property));
    }
  }
  return warnings;
}
