// Flows and screens of other parts of the window, plugged into App where they
// are wired; until then these do nothing and show nothing.
import type { ReactNode } from 'react';

export interface PluggedFlows {
  checkEngineStatus(): void;
  checkForUpdate(): void;
}

const nothing = () => {};

export const NO_FLOWS: PluggedFlows = {
  checkEngineStatus: nothing,
  checkForUpdate: nothing,
};

/** Places in the layout kept for screens built elsewhere. */
export interface WindowSlots {
  updateButton?: ReactNode;
  facesPanel?: ReactNode;
  engineBar?: ReactNode;
  settingsDrawer?: ReactNode;
  faceDialogs?: ReactNode;
}

export const NO_SLOTS: WindowSlots = {};
