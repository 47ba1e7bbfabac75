#!/usr/bin/env node
'use strict';
// A remote editor of a user's projects on a backend: it signs in as the user
// (the password flow `vellumtide login --email` uses), rebuilds a project's
// document from the update log and appends its edit, as a collaborator in the
// hosted editor would. What it changes shows up in the synced folder.
const fs = require('node:fs');
const crypto = require('node:crypto');
const { parseArgs } = require('node:util');
const Y = require('yjs');
const { Backend, load, statesOf, codeOf, edit } = require('./peer');

const DEFAULT_URL = 'http://127.0.0.1:8417';
const USAGE = `usage: remote-edit.js [--url URL] --email EMAIL COMMAND
  (the password comes from VELLUMTIDE_PASSWORD)

  list                                   every project and its states
  show   <workspace>/<project> <state>   print a state's code
  append <workspace>/<project> <state> <line>
                                         add a line at the end of a state's code
  set    <workspace>/<project> <state> <file|->
                                         replace a state's code
  add    <workspace>/<project> <name> <file|->
                                         add a state

A state is named by its name or its id. --url defaults to ${DEFAULT_URL}.
`;

const CLIENT_ID = 'remote-edit';
const MAX_CODE_BYTES = 4 * 1024 * 1024;

function usage(message) {
  process.stderr.write(`remote-edit: ${message}\n${USAGE}`);
  process.exit(2);
}

function readCode(source) {
  const text = source === '-' ? fs.readFileSync(0, 'utf8') : fs.readFileSync(source, 'utf8');
  if (Buffer.byteLength(text) > MAX_CODE_BYTES) throw new Error(`${source}: over ${MAX_CODE_BYTES} bytes`);
  return text;
}

async function signIn(url, email) {
  const password = process.env.VELLUMTIDE_PASSWORD;
  if (!password) throw new Error('set VELLUMTIDE_PASSWORD to the account password');
  const reply = await new Backend(url).call('action', 'auth:signIn', {
    provider: 'password',
    params: { email, password, flow: 'signIn' },
  });
  if (!reply?.tokens?.token) throw new Error('sign-in returned no tokens');
  return new Backend(url, reply.tokens.token);
}

async function findProject(backend, reference) {
  const slash = reference.indexOf('/');
  if (slash < 0) usage(`${reference}: name a project as <workspace>/<project>`);
  const [workspace, slug] = [reference.slice(0, slash), reference.slice(slash + 1)];
  const projects = await backend.call('query', 'projects:listAllAccessible', {});
  const project = projects.find((p) => p.workspaceSlug === workspace && p.slug === slug);
  if (!project) {
    const known = projects.map((p) => `${p.workspaceSlug}/${p.slug}`).join(', ') || 'none';
    throw new Error(`no project ${reference} (projects: ${known})`);
  }
  return project;
}

// A project's document; one that was never opened is first seeded from its
// body, as every client does before reading it.
async function open(backend, projectId) {
  await backend.call('mutation', 'projects:seedYjsFromBodyIfEmpty', { projectId });
  return load(backend, projectId);
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs({
      allowPositionals: true,
      options: { url: { type: 'string', default: DEFAULT_URL }, email: { type: 'string' }, help: { type: 'boolean' } },
    });
  } catch (e) {
    usage(e.message);
  }
  const { values, positionals } = parsed;
  if (values.help) return process.stdout.write(USAGE);
  const [command, projectRef, stateRef, operand] = positionals;
  const arity = { list: 1, show: 3, append: 4, set: 4, add: 4 }[command];
  if (arity === undefined) usage(command ? `unknown command ${command}` : 'no command');
  if (positionals.length !== arity) usage(`${command} takes ${arity - 1} argument(s)`);
  if (!values.email) usage('--email is required');

  const backend = await signIn(values.url, values.email);
  if (command === 'list') {
    for (const project of await backend.call('query', 'projects:listAllAccessible', {})) {
      const doc = await open(backend, project._id);
      const names = statesOf(doc).map((s) => s.get('name'));
      process.stdout.write(`${project.workspaceSlug}/${project.slug}  ${project.name}  states: ${names.join(', ')}\n`);
    }
    return;
  }
  const project = await findProject(backend, projectRef);
  const doc = await open(backend, project._id);
  const where = `${projectRef} state ${stateRef}`;
  if (command === 'show') {
    process.stdout.write(codeOf(doc, stateRef).toString());
    return;
  }
  if (command === 'add') {
    const code = readCode(operand);
    await edit(backend, project._id, doc, CLIENT_ID, () => {
      const state = new Y.Map();
      state.set('id', `state-${Date.now()}-${crypto.randomBytes(3).toString('hex')}`);
      state.set('name', stateRef);
      state.set('code', new Y.Text(code));
      state.set('nodes', []);
      doc.getArray('states').push([state]);
    });
    process.stdout.write(`added ${where}\n`);
    return;
  }
  const text = codeOf(doc, stateRef);
  if (command === 'append') {
    const current = text.toString();
    const prefix = current === '' || current.endsWith('\n') ? '' : '\n';
    await edit(backend, project._id, doc, CLIENT_ID, () => text.insert(text.length, `${prefix}${operand}\n`));
  } else {
    const code = readCode(operand);
    await edit(backend, project._id, doc, CLIENT_ID, () => {
      text.delete(0, text.length);
      text.insert(0, code);
    });
  }
  process.stdout.write(`edited ${where}\n`);
}

main().catch((e) => {
  process.stderr.write(`remote-edit: ${e.message}\n`);
  process.exit(1);
});
