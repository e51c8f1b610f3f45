// "高级设置": a drawer over the right side of the window with four tabs.
import { Icon } from '../../components';
import type { SettingsTab } from '../state';
import { AbilityTab, type AbilityTabProps } from './AbilityTab';
import { PrefTab, type PrefTabProps } from './PrefTab';
import { RuleTab, type RuleTabProps } from './RuleTab';
import { ServiceTab, type ServiceTabProps } from './ServiceTab';

export const SETTINGS_TABS: readonly { id: SettingsTab; label: string }[] = [
  { id: 'rule', label: '命名规则' },
  { id: 'service', label: 'AI 服务' },
  { id: 'pref', label: 'AI 怎么写' },
  { id: 'ability', label: '更多能力' },
];

export type SettingsDrawerProps = {
  settingsTab: SettingsTab;
  setSettingsTab: (t: SettingsTab) => void;
  onClose: () => void;
} & RuleTabProps &
  PrefTabProps &
  ServiceTabProps &
  AbilityTabProps;

export function SettingsDrawer(p: SettingsDrawerProps) {
  return (
    <div className="fixed inset-0 z-drawer" data-settings-drawer>
      <div className="absolute inset-0 animate-fade-in bg-zinc-900/25" onClick={p.onClose} data-backdrop />
      <aside className="absolute inset-y-0 right-0 flex w-full max-w-md animate-drawer-in flex-col overflow-y-auto bg-page shadow-drawer">
        <div className="sticky top-0 z-10 bg-page/95 px-5 pt-4 backdrop-blur">
          <div className="flex items-center justify-between">
            <div className="flex items-center gap-2 text-[15px] font-semibold text-zinc-900">
              <Icon name="gear" />
              高级设置
            </div>
            <button
              type="button"
              title="关闭"
              onClick={p.onClose}
              className="flex h-8 w-8 items-center justify-center rounded-lg text-lg leading-7 text-zinc-400 transition-colors hover:bg-zinc-200/60 hover:text-zinc-700"
            >
              ×
            </button>
          </div>
          <div className="mt-2 flex gap-4 border-b border-zinc-200" role="tablist">
            {SETTINGS_TABS.map((t) => {
              const on = p.settingsTab === t.id;
              return (
                <button
                  key={t.id}
                  type="button"
                  role="tab"
                  aria-selected={on}
                  data-tab={t.id}
                  onClick={() => p.setSettingsTab(t.id)}
                  className={`-mb-px border-b-2 pb-2 text-sm transition-colors ${
                    on ? 'border-zinc-900 font-medium text-zinc-900' : 'border-transparent text-zinc-400 hover:text-zinc-600'
                  }`}
                >
                  {t.label}
                </button>
              );
            })}
          </div>
        </div>
        <div className="px-5 py-4">
          {p.settingsTab === 'rule' ? <RuleTab {...p} /> : null}
          {p.settingsTab === 'service' ? <ServiceTab {...p} /> : null}
          {p.settingsTab === 'pref' ? <PrefTab {...p} /> : null}
          {p.settingsTab === 'ability' ? <AbilityTab {...p} /> : null}
        </div>
      </aside>
    </div>
  );
}
