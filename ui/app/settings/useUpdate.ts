// Update state of the window: the quiet check after start, the manual check and the install.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { UpdateStatus } from '../state';
import { UPDATE_CHECK_DELAY_MS, checkForUpdate as runCheck, installUpdate as runInstall, type UpdateFlowContext } from './updateFlow';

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

  useEffect(() => {
    if (isPreviewMode) return;
    const timer = setTimeout(() => void checkForUpdate(false), UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isPreviewMode, checkForUpdate]);

  return { updateStatus, updateVersion, updatePercent, checkForUpdate, installUpdate };
}

export type UpdateState = ReturnType<typeof useUpdate>;
