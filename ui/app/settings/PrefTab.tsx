// "AI 怎么写": the standing instruction and the XMP sidecar switch.
import { STYLE_MAX_LENGTH, STYLE_PRESETS, customStylePref, styleTextOrDefault, type StylePref } from '../../naming/style';
import { SectionCard } from '../../components';

export interface PrefTabProps {
  stylePref: StylePref;
  setStylePref: (p: StylePref) => void;
  writeXmp: boolean;
  setWriteXmp: (on: boolean) => void;
}

export function PrefTab({ stylePref, setStylePref, writeXmp, setWriteXmp }: PrefTabProps) {
  const text = stylePref.text ?? '';
  return (
    <>
      <SectionCard
        title="AI 写法规矩"
        desc="以后每一批都按这里说的写。这段话不会原样抄进文件名，但会左右名字：你写了「婚宴」，AI 才敢写婚宴；没写，它自己猜的婚礼、毕业会被软件删掉。"
      >
        <p className="text-xs text-zinc-500">只想管这一批？关掉这个窗口，用主界面顶部的「本批补充说明」。</p>
        <p className="mt-3 text-xs text-zinc-600">照着写（点一下填进来，再改成自己的话）：</p>
        <div className="mt-2 flex flex-wrap gap-2">
          {STYLE_PRESETS.map((p) => (
            <button
              key={p.id}
              type="button"
              className="inline-flex h-7 items-center rounded-full border border-zinc-200 bg-white px-3 text-xs text-zinc-700 transition-colors hover:border-zinc-300 hover:bg-zinc-50"
              onClick={() => setStylePref(customStylePref(stylePref, p.text))}
            >
              {p.label}
            </button>
          ))}
        </div>
        <textarea
          data-style-text
          className="mt-3 min-h-[84px] w-full resize-y rounded-lg border border-zinc-200 bg-white px-3 py-2 text-sm text-zinc-800 outline-none transition-colors placeholder:text-zinc-300 focus:border-zinc-400"
          maxLength={STYLE_MAX_LENGTH}
          placeholder="例如：细节写多一点，重点写清楚人物在做什么"
          value={text}
          onChange={(e) => setStylePref(customStylePref(stylePref, e.target.value.slice(0, STYLE_MAX_LENGTH)))}
        />
        <p className="mt-1 text-[11px] text-zinc-400">
          留空就用默认写法。一句话足够
          {text ? `（当前 ${text.length}/${STYLE_MAX_LENGTH} 字）` : ''}
          ，写太长反而容易跑偏。
        </p>
        {text.trim() ? (
          <p className="mt-2 text-[11px] text-zinc-500">
            实际发送：<span className="font-mono text-zinc-700">{styleTextOrDefault(stylePref)}</span>
          </p>
        ) : null}
      </SectionCard>

      <SectionCard
        className="mt-4"
        title="顺手存一份 AI 描述"
        desc="改名时，把 AI 读出来的描述另存成一个同名小文件，就放在照片旁边。以后照片再改一次名、或换个软件打开，这段描述都不会丢。"
      >
        <div className="flex items-center gap-3">
          <button
            type="button"
            data-xmp-toggle
            onClick={() => setWriteXmp(!writeXmp)}
            className={`inline-flex h-8 items-center rounded-lg border px-3 text-sm font-medium transition-colors ${
              writeXmp ? 'border-zinc-900 bg-zinc-900 text-white hover:bg-zinc-700' : 'border-zinc-200 bg-white text-zinc-500 hover:border-zinc-300'
            }`}
          >
            {writeXmp ? '已开启' : '已关闭'}
          </button>
          <span className="text-sm text-zinc-700">改名时一起存</span>
        </div>
        <p className="mt-3 text-[11px] leading-5 text-zinc-400">
          存出来的文件长这样：<span className="font-mono text-zinc-600">20260502_婚礼.jpg.xmp</span>
          ，和照片并排放在一起。照片本身一点都不会被改动。 不想要了，直接删掉这些 <span className="font-mono text-zinc-600">.xmp</span> 文件就行。
        </p>
      </SectionCard>
    </>
  );
}
