// "命名规则": presets, fields, separator, date format and the live preview.
import {
  DATE_FORMATS,
  FIELD_HINTS,
  FIELD_LABELS,
  TEMPLATE_FIELDS,
  TEMPLATE_PRESETS,
  composeFromTemplate,
  customTemplate,
  templateFromPreset,
  templateSummary,
  toggleTemplateField,
  type NamingTemplate,
  type TemplateField,
  type TemplatePreset,
  type TemplateValues,
} from '../../batch/template';
import type { FileItem } from '../../batch/types';
import { SectionCard } from '../../components';

export interface RuleTabProps {
  template: NamingTemplate;
  setTemplate: (t: NamingTemplate) => void;
  templateFieldAvailability: Record<TemplateField, boolean>;
  sampleItem: FileItem | undefined;
  templatePreviewValues: TemplateValues;
  items: readonly FileItem[];
}

/** A preset reads as chosen by id, or when the template has its fields, separator and date format. */
export function presetActive(template: NamingTemplate, preset: TemplatePreset): boolean {
  if (template.presetId === preset.id) return true;
  const a = [...template.fields].sort().join(',');
  const b = [...preset.fields].sort().join(',');
  return a === b && template.separator === preset.separator && template.dateFormat === preset.dateFormat;
}

const EDITABLE_FIELDS = TEMPLATE_FIELDS.filter((f) => f !== 'project');

const chip = (on: boolean) =>
  `inline-flex h-8 items-center gap-1.5 rounded-lg border px-3 text-sm transition-colors ${
    on ? 'border-zinc-900 bg-zinc-900 text-white' : 'border-zinc-200 bg-white text-zinc-700 hover:border-zinc-300 hover:bg-zinc-50'
  }`;

export function RuleTab({ template, setTemplate, templateFieldAvailability, sampleItem, templatePreviewValues, items }: RuleTabProps) {
  const active = customTemplate(template);
  const previewName = `${composeFromTemplate(active, templatePreviewValues)}.${templatePreviewValues.ext}`;
  const noRegion = !items.some((it) => !!it.gps);
  return (
    <SectionCard
      title="命名规则"
      desc="选预设，或勾选自己想要的字段。日期用文件真实拍摄/创建时间；空字段自动跳过，不会留下多余分隔符。"
    >
      <div className="flex flex-wrap gap-2" data-presets>
        {TEMPLATE_PRESETS.map((p) => (
          <button key={p.id} type="button" className={chip(presetActive(template, p))} onClick={() => setTemplate(templateFromPreset(p))}>
            {p.name}
            <span className="font-mono text-[11px] leading-none opacity-70">{templateSummary(p)}</span>
          </button>
        ))}
      </div>

      <div className="mt-4 flex flex-wrap gap-2" data-fields>
        {EDITABLE_FIELDS.map((f) => {
          const on = template.fields.includes(f);
          const marked = on && !templateFieldAvailability[f];
          const look = marked ? 'inline-flex h-8 items-center rounded-lg border border-amber-200 bg-amber-50 px-3 text-sm text-amber-800 transition-colors' : chip(on);
          return (
            <button
              key={f}
              type="button"
              data-field={f}
              className={look}
              title={FIELD_HINTS[f] + (marked ? '（⚠ 本批文件没有这个数据，不会出现）' : '')}
              onClick={() => setTemplate(toggleTemplateField(template, f))}
            >
              {FIELD_LABELS[f]}
              {marked ? '·无' : ''}
            </button>
          );
        })}
      </div>
      <p className="mt-2 text-[11px] text-zinc-400">
        带 <span className="text-amber-700">·无</span> 标记 = 你勾了，但当前这批文件里取不到这个数据，文件名不会出现它。
      </p>

      <div className="mt-4 flex flex-wrap items-center gap-x-6 gap-y-3 text-sm text-zinc-700">
        <div className="flex items-center gap-2">
          <span>分隔符</span>
          {(['_', '-'] as const).map((s) => (
            <button
              key={s}
              type="button"
              className={`${chip(template.separator === s)} w-9 justify-center font-mono`}
              onClick={() => setTemplate({ ...template, separator: s, presetId: 'custom' })}
            >
              {s}
            </button>
          ))}
        </div>
        <label className="flex items-center gap-2">
          <span>日期格式</span>
          <select
            className="h-8 rounded-lg border border-zinc-200 bg-white px-2 text-sm text-zinc-800 outline-none focus:border-zinc-400"
            value={template.dateFormat}
            onChange={(e) => setTemplate({ ...template, dateFormat: e.target.value, presetId: 'custom' })}
          >
            {DATE_FORMATS.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        </label>
      </div>

      <div className="mt-4 rounded-lg border border-zinc-100 bg-zinc-50 px-4 py-3" data-preview>
        <div className="text-xs text-zinc-500">{templateSummary(active)}</div>
        <div className="mt-1 break-all font-mono text-sm text-zinc-900" data-preview-name>
          {previewName}
        </div>
        <div className="mt-1 text-[11px] text-zinc-400">
          {sampleItem ? (
            <>
              ↑ 取自你列表里的 {sampleItem.name} 的真实信息
              {noRegion ? '（这批文件没有地点信息，所以「地点」不会出现）' : ''}
            </>
          ) : (
            '↑ 还没生成名称，这是假设示例；生成后这里会换成你列表里的真实文件'
          )}
        </div>
        <div className="mt-1 text-[11px] text-zinc-400">改动即时生效并自动保存，主列表的预览名会同步更新，无需点确认</div>
      </div>
    </SectionCard>
  );
}
