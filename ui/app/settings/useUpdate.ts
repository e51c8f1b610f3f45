// Update state of the window, its check (quiet when the window calls it after start) and the install.
import { useCallback, useRef, useState } from 'react';
import type { UpdateStatus } from '../state';
import { checkForUpdate as runCheck, installUpdate as runInstall, type UpdateFlowContext } from './updateFlow';

export function useUpdate(setStatusText: (t: string) => void, isPreviewMode: boolean) {
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>('idle');
  const [updateVersion, setUpdateVersion] = useState('');
  const [updatePercent, setUpdatePercent] = useState(0);
  const statusRef = useRef(setStatusText);
  statusRef.current = setStatusText;

  const ctx = useRef<UpdateFlowContext>({
    isPreviewMode,
    setUpdateStatus,
    setUpdateVersion,
    setUpdatePercent,
    setStatusText: (t) => statusRef.current(t),
  }).current;

  const checkForUpdate = useCallback((manual = false) => runCheck(ctx, manual), [ctx]);
  const installUpdate = useCallback(() => runInstall(ctx), [ctx]);

  return { updateStatus, updateVersion, updatePercent, checkForUpdate, installUpdate };
}

export type UpdateState = ReturnType<typeof useUpdate>;
