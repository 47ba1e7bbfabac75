// The module ids a bundle's bare imports resolve to: this script's own
// instances, so that a component and the renderer share one React or Vue.
import * as React from 'react';
import * as ReactJsxRuntime from 'react/jsx-runtime';
import * as ReactJsxDevRuntime from 'react/jsx-dev-runtime';
import * as ReactDom from 'react-dom';
import * as ReactRouterDom from 'react-router-dom';
import * as Wouter from 'wouter';
import * as WouterMemoryLocation from 'wouter/memory-location';
import * as TanstackReactRouter from '@tanstack/react-router';
import * as Vue from 'vue';
import * as VueShared from '@vue/shared';

export const VUE = Vue;

export const PEERS = {
  react: React,
  'react/jsx-runtime': ReactJsxRuntime,
  'react/jsx-dev-runtime': ReactJsxDevRuntime,
  'react-dom': ReactDom,
  'react-router-dom': ReactRouterDom,
  wouter: Wouter,
  'wouter/memory-location': WouterMemoryLocation,
  '@tanstack/react-router': TanstackReactRouter,
  vue: Vue,
  '@vue/shared': VueShared,
};
