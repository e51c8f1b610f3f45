// The settings the window keeps between runs, each written back once after
// start and after every change, and the state of the dialog that edits them.
import { useEffect, useRef, useState } from 'react';
import { loadAiSettings, saveAiSettings } from '../../ai/settings';
import type { AiSettings } from '../../ai/types';
import { loadNamingTemplate, saveNamingTemplate, type NamingTemplate } from '../../batch/template';
import { loadStylePref, saveStylePref, type StylePref } from '../../naming/style';
import { loadWriteXmp, readStoredAiSettings, saveWriteXmp } from '../persist';
import type { SettingsTab } from '../state';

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
  useEffect(() => {
    // Keys found in storage are moved by the load; writing before it could drop them.
    if (!aiLoaded.current) return;
    const previous = aiSaved.current ?? aiSettings;
    aiSaved.current = aiSettings;
    void saveAiSettings(aiSettings, previous, undefined, setStatusText);
  }, [aiSettings]);
  useEffect(() => saveNamingTemplate(template), [template]);
  useEffect(() => saveStylePref(stylePref), [stylePref]);
  useEffect(() => saveWriteXmp(writeXmp), [writeXmp]);

  return {
    aiSettings,
    setAiSettings,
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
