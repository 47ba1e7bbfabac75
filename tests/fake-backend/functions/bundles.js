'use strict';
const crypto = require('node:crypto');
const { ConvexError } = require('../errors');
const { areaOf: directoryOf, signedIn, text } = require('./directory');

// Publishing bundles on the directory's design-system rows: signed upload
// URLs (served by POST /api/storage/upload), the live build's publish and
// manifest mirror, deletion of uploads, and the CI publish with a workspace
// API token (a token of the directory, found by its hash, unrevoked, with
// the `bundle:publish` scope). Seed rows with POST /_control/directory.

function mintUrl(ctx) {
  const token = crypto.randomBytes(12).toString('hex');
  ctx.state.uploadTokens.add(token);
  return `${ctx.origin}/api/storage/upload?token=${token}`;
}

function count(args, fn) {
  if (!Number.isInteger(args.count) || args.count < 0 || args.count > 1000) {
    throw new ConvexError(`${fn}: count must be an integer from 0 to 1000`);
  }
  return args.count;
}

function rowById(area, id, fn) {
  const row = area.designSystems.find((d) => d._id === id);
  if (!row) throw new ConvexError(`${fn}: design system ${id} not found`);
  return row;
}

// Every storage id named must be an upload that still exists.
function checkStored(ctx, ids, fn) {
  for (const id of ids) {
    if (id !== undefined && !ctx.state.uploads.some((u) => u.storageId === id)) {
      throw new ConvexError(`${fn}: no stored file ${id}`);
    }
  }
}

function publish(ctx, row, args, publisher, fn) {
  const assets = args.bundleAssets ?? [];
  checkStored(ctx, [args.bundleStorageId, args.bundleCssStorageId, ...assets.map((a) => a.storageId)], fn);
  row.yaml = text(args, 'yaml', fn);
  row.bundleExports = args.bundleExports;
  row.publishedBundle = {
    jsHash: text(args, 'jsHash', fn),
    ...(typeof args.cssHash === 'string' ? { cssHash: args.cssHash } : {}),
    publishedAt: Date.now(),
    ...publisher,
  };
  row.updatedAt = Math.max(Date.now(), (row.updatedAt ?? 0) + 1);
  return null;
}

// The workspace of a valid token.
function tokenWorkspace(ctx, args, fn) {
  const secret = text(args, 'token', fn);
  const hash = crypto.createHash('sha256').update(secret).digest('hex');
  const found = directoryOf(ctx.state).tokens.find((t) => t.secretHash === hash);
  if (!found || found.revokedAt !== undefined || !(found.scopes ?? []).includes('bundle:publish')) {
    throw new ConvexError(`${fn}: invalid or revoked token`);
  }
  return { workspaceId: found.workspaceId, tokenId: found._id };
}

function tokenRow(ctx, args, fn) {
  const { workspaceId, tokenId } = tokenWorkspace(ctx, args, fn);
  const row = rowById(directoryOf(ctx.state), text(args, 'designSystemId', fn), fn);
  if (row.workspaceId !== workspaceId) throw new ConvexError(`${fn}: design system not in the token's workspace`);
  return { row, tokenId };
}

module.exports = {
  functions: {
    'designSystems:generateBundleUploadUrls': (args, ctx) => {
      const fn = 'designSystems:generateBundleUploadUrls';
      signedIn(ctx, fn);
      text(args, 'workspaceId', fn);
      return { js: mintUrl(ctx), css: mintUrl(ctx) };
    },
    'designSystems:generateBundleAssetUploadUrls': (args, ctx) => {
      const fn = 'designSystems:generateBundleAssetUploadUrls';
      signedIn(ctx, fn);
      text(args, 'workspaceId', fn);
      return Array.from({ length: count(args, fn) }, () => mintUrl(ctx));
    },
    'designSystems:publishLiveBundle': (args, ctx) => {
      const fn = 'designSystems:publishLiveBundle';
      const row = rowById(signedIn(ctx, fn), text(args, 'designSystemId', fn), fn);
      row.manifestSource = text(args, 'manifestYaml', fn);
      return publish(ctx, row, args, { publishedBy: ctx.identity.sub, publisherKind: 'desktop' }, fn);
    },
    'designSystems:pushLiveManifest': (args, ctx) => {
      const fn = 'designSystems:pushLiveManifest';
      const row = rowById(signedIn(ctx, fn), text(args, 'designSystemId', fn), fn);
      row.yaml = text(args, 'yaml', fn);
      row.manifestSource = text(args, 'manifestYaml', fn);
      row.bundleExports = args.bundleExports;
      return null;
    },
    'designSystems:deleteStorageIds': (args, ctx) => {
      const fn = 'designSystems:deleteStorageIds';
      signedIn(ctx, fn);
      text(args, 'workspaceId', fn);
      if (!Array.isArray(args.ids)) throw new ConvexError(`${fn}: ids must be an array`);
      ctx.state.uploads = ctx.state.uploads.filter((u) => !args.ids.includes(u.storageId));
      return null;
    },

    'designSystems:resolveDesignSystemForToken': (args, ctx) => {
      const fn = 'designSystems:resolveDesignSystemForToken';
      const { workspaceId } = tokenWorkspace(ctx, args, fn);
      const slug = text(args, 'slug', fn);
      const row = directoryOf(ctx.state).designSystems.find((d) => d.workspaceId === workspaceId && d.slug === slug);
      if (!row) return null;
      const out = { designSystemId: row._id, framework: row.framework ?? 'react' };
      if (row.publishedBundle?.jsHash !== undefined) out.publishedJsHash = row.publishedBundle.jsHash;
      if (row.publishedBundle?.cssHash !== undefined) out.publishedCssHash = row.publishedBundle.cssHash;
      return out;
    },
    'designSystems:bootstrapDesignSystemForToken': (args, ctx) => {
      const fn = 'designSystems:bootstrapDesignSystemForToken';
      const { workspaceId } = tokenWorkspace(ctx, args, fn);
      const area = directoryOf(ctx.state);
      const slug = text(args, 'slug', fn);
      if (area.designSystems.some((d) => d.workspaceId === workspaceId && d.slug === slug)) {
        throw new ConvexError(`${fn}: slug ${slug} is taken`);
      }
      const _id = `ds_${(area.nextId++).toString(36).padStart(4, '0')}`;
      area.designSystems.push({
        _id,
        workspaceId,
        slug,
        name: typeof args.name === 'string' ? args.name : slug,
        yaml: text(args, 'yaml', fn),
        framework: text(args, 'framework', fn),
        manifestSource: text(args, 'manifestYaml', fn),
        updatedAt: Date.now(),
      });
      return { designSystemId: _id };
    },
    'designSystems:updateManifestViaToken': (args, ctx) => {
      const fn = 'designSystems:updateManifestViaToken';
      const { row } = tokenRow(ctx, args, fn);
      row.yaml = text(args, 'yaml', fn);
      row.manifestSource = text(args, 'manifestYaml', fn);
      row.bundleExports = args.bundleExports;
      return null;
    },
    'designSystems:generateBundleUploadUrlsViaToken': (args, ctx) => {
      tokenWorkspace(ctx, args, 'designSystems:generateBundleUploadUrlsViaToken');
      return { js: mintUrl(ctx), css: mintUrl(ctx) };
    },
    'designSystems:generateBundleAssetUploadUrlsViaToken': (args, ctx) => {
      const fn = 'designSystems:generateBundleAssetUploadUrlsViaToken';
      tokenWorkspace(ctx, args, fn);
      return Array.from({ length: count(args, fn) }, () => mintUrl(ctx));
    },
    'designSystems:publishLiveManifestViaToken': (args, ctx) => {
      const fn = 'designSystems:publishLiveManifestViaToken';
      const { row, tokenId } = tokenRow(ctx, args, fn);
      if (typeof args.manifestYaml === 'string') row.manifestSource = args.manifestYaml;
      return publish(ctx, row, args, { publishedBy: tokenId, publisherKind: 'ci', publisherTokenId: tokenId }, fn);
    },
  },
};
