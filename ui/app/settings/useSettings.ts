// The settings the window keeps between runs, each written back once after
// start and after every change, and the state of the dialog that edits them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { loadAiSettings, saveAiKeys, saveAiRecord, sameKeys } from '../../ai/settings';
import type { AiSettings } from '../../ai/types';
import { loadNamingTemplate, saveNamingTemplate, type NamingTemplate } from '../../batch/template';
import { loadStylePref, saveStylePref, type StylePref } from '../../naming/style';
import { loadWriteXmp, readStoredAiSettings, saveWriteXmp } from '../persist';
import type { SettingsTab } from '../state';

/**
 * How long typing in a key field must pause before the key goes to the
 * credential store: every write may ask the user to unlock (or create) a
 * keyring, so one edit asks once.
 */
export const KEY_WRITE_PAUSE_MS = 800;

export function useSettings(setStatusText: (text: string) => void) {
  const [aiSettings, setAiSettings] = useState<AiSettings>(() => readStoredAiSettings());
  const [template, setTemplate] = useState<NamingTemplate>(() => loadNamingTemplate());
  const [stylePref, setStylePref] = useState<StylePref>(() => loadStylePref());
  const [writeXmp, setWriteXmp] = useState<boolean>(() => loadWriteXmp());

  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTab>('rule');
  const [connectionTestResult, setConnectionTestResult] = useState<string | null>(null);
  const [connectionTesting, setConnectionTesting] = useState(false);

  const aiLoaded = useRef(false);
  const aiSaved = useRef<AiSettings | undefined>(undefined);
  const aiInitial = useRef(aiSettings);
  useEffect(() => {
    let live = true;
    loadAiSettings()
      .then((s) => {
        if (!live) return;
        aiLoaded.current = true;
        // Edits made while the credential store was read win over what it
        // held, and are saved against it.
        aiSaved.current = s;
        setAiSettings((cur) => (cur === aiInitial.current ? s : { ...s, ...cur }));
      })
      .catch(() => {
        aiLoaded.current = true;
        setAiSettings((s) => ({ ...s }));
      });
    return () => {
      live = false;
    };
  }, []);
  // The keys wait for a pause in the typing, the field being left, the
  // drawer closing or the page hiding; the rest of the record is written at once.
  const aiLatest = useRef(aiSettings);
  aiLatest.current = aiSettings;
  const keyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const statusRef = useRef(setStatusText);
  statusRef.current = setStatusText;
  const flushKeys = useCallback(() => {
    if (keyTimer.current !== null) clearTimeout(keyTimer.current);
    keyTimer.current = null;
    // Keys found in storage are moved by the load; writing before it could drop them.
    if (!aiLoaded.current) return;
    const next = aiLatest.current;
    const previous = aiSaved.current ?? next;
    if (sameKeys(previous, next)) return;
    aiSaved.current = next;
    void saveAiKeys(next, previous, (m) => statusRef.current(m));
  }, []);
  useEffect(() => {
    if (!aiLoaded.current) return;
    saveAiRecord(aiSettings);
    // A store that could not be read: its keys count as the ones on screen.
    aiSaved.current ??= aiSettings;
    if (sameKeys(aiSaved.current, aiSettings)) return;
    if (keyTimer.current !== null) clearTimeout(keyTimer.current);
    keyTimer.current = setTimeout(flushKeys, KEY_WRITE_PAUSE_MS);
  }, [aiSettings, flushKeys]);
  useEffect(() => {
    if (!settingsOpen) flushKeys();
  }, [settingsOpen, flushKeys]);
  useEffect(() => {
    const onHide = () => {
      if (document.visibilityState === 'hidden') flushKeys();
    };
    document.addEventListener('visibilitychange', onHide);
    window.addEventListener('pagehide', flushKeys);
    return () => {
      document.removeEventListener('visibilitychange', onHide);
      window.removeEventListener('pagehide', flushKeys);
      flushKeys();
    };
  }, [flushKeys]);
  useEffect(() => saveNamingTemplate(template), [template]);
  useEffect(() => saveStylePref(stylePref), [stylePref]);
  useEffect(() => saveWriteXmp(writeXmp), [writeXmp]);

  return {
    aiSettings,
    setAiSettings,
    /** Sends a key edit that waits for a pause to the credential store now. */
    flushKeys,
    template,
    setTemplate,
    stylePref,
    setStylePref,
    writeXmp,
    setWriteXmp,
    settingsOpen,
    setSettingsOpen,
    settingsTab,
    setSettingsTab,
    connectionTestResult,
    setConnectionTestResult,
    connectionTesting,
    setConnectionTesting,
  };
}
