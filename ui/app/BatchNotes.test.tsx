// @vitest-environment jsdom
import { act, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { BatchNotesPanel } from './BatchNotes';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** The panel with the window's two pieces of state behind it. */
function Notes(props: { background: string; person: string }) {
  const [background, setBackground] = useState(props.background);
  const [person, setPerson] = useState(props.person);
  return (
    <BatchNotesPanel
      open
      batchBackground={background}
      mainPerson={person}
      onToggle={() => {}}
      onBackground={setBackground}
      onMainPerson={setPerson}
      nameShapeSample="2024-05-01_小美_开业剪彩"
      lockedActivity=""
      lockedScene=""
    />
  );
}

describe('清空 in the batch notes', () => {
  it.each([
    ['both filled', '商场开业活动现场', '小美'],
    ['only the background', '商场开业活动现场', ''],
    ['only the main person', '', '小美'],
  ])('empties the background and the main person: %s', async (_case, background, person) => {
    const el = document.createElement('div');
    document.body.append(el);
    const root = createRoot(el);
    await act(async () => root.render(<Notes background={background} person={person} />));
    const clear = [...el.querySelectorAll('button')].find((b) => b.textContent === '清空');
    expect(clear).toBeDefined();
    await act(async () => clear!.click());
    expect([...el.querySelectorAll('input')].map((i) => i.value)).toEqual(['', '']);
    // Nothing left to clear.
    expect([...el.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['收起']);
    act(() => root.unmount());
    el.remove();
  });
});
