// Engine status and download state of the window, with its two handlers.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { AiSettings, EngineInfo } from '../../ai/types';
import type { EngineStatus } from '../state';
import { checkEngineStatus as runCheck, handleDownloadModel as runDownload, type EngineFlowContext } from './engineFlow';

/** The check runs when the window calls it (2 s after start, and from the buttons). */
export function useEngine(aiSettings: AiSettings, setStatusText: (t: string) => void) {
  const [engineStatus, setEngineStatus] = useState<EngineStatus>('idle');
  const [lastEngineInfo, setLastEngineInfo] = useState<EngineInfo | null>(null);
  const [engineMessage, setEngineMessage] = useState('');
  const [ollamaModels, setOllamaModels] = useState<string[]>([]);
  const [downloadPercent, setPercentState] = useState<number | null>(null);
  const [downloadText, setDownloadText] = useState('');

  // Flows run across many redraws: they read the newest settings and see a
  // download start at once, before the window redraws.
  const settingsRef = useRef(aiSettings);
  settingsRef.current = aiSettings;
  const percentRef = useRef<number | null>(null);
  const setDownloadPercent = useCallback((p: number | null) => {
    percentRef.current = p;
    setPercentState(p);
  }, []);
  const statusRef = useRef(setStatusText);
  statusRef.current = setStatusText;
  const checks = useRef(0);

  const ctx = useRef<EngineFlowContext>({
    settings: () => settingsRef.current,
    downloading: () => percentRef.current !== null,
    setEngineStatus,
    setLastEngineInfo,
    setEngineMessage,
    setOllamaModels,
    setDownloadPercent,
    setDownloadText,
    setStatusText: (t) => statusRef.current(t),
    beginCheck: () => {
      const mine = ++checks.current;
      return () => mine === checks.current;
    },
  }).current;

  const checkEngineStatus = useCallback(() => runCheck(ctx), [ctx]);

  // Another service chosen: what was found for the previous one says nothing
  // about it, so it is checked at once (unless nothing was checked yet; the
  // check after start then covers it).
  const provider = String(aiSettings.provider);
  const checkedProvider = useRef(provider);
  const statusNow = useRef(engineStatus);
  statusNow.current = engineStatus;
  useEffect(() => {
    if (checkedProvider.current === provider) return;
    checkedProvider.current = provider;
    if (statusNow.current === 'idle') return;
    setEngineMessage('');
    void runCheck(ctx);
  }, [provider, ctx]);
  const handleDownloadModel = useCallback(() => runDownload(ctx), [ctx]);

  return {
    engineStatus,
    setEngineStatus,
    lastEngineInfo,
    setLastEngineInfo,
    engineMessage,
    setEngineMessage,
    ollamaModels,
    setOllamaModels,
    downloadPercent,
    setDownloadPercent,
    downloadText,
    setDownloadText,
    checkEngineStatus,
    handleDownloadModel,
  };
}

export type EngineState = ReturnType<typeof useEngine>;
