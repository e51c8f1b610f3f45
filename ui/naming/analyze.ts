// One file turned into a subject name and a summary: a structured request for
// photos on the built-in engine, else (or when that yields nothing usable) the
// free-text instruction with up to two corrective re-asks and the cleanup chain.
import { engineChatRaw } from '../ai/engine';
import { chatWithProvider } from '../ai/providers';
import { DEFAULT_OLLAMA_MODEL } from '../ai/settings';
import type { AiSettings, ChatPart } from '../ai/types';
import { extractContent, extractVideoStrip, VIDEO_PATTERN } from '../extract/preview';
import type { ContentPreview } from '../extract/types';
import {
  alignTimeWord,
  cleanName,
  collapseRepeats,
  isCopyOfOldName,
  isLazyName,
  oldNameStem,
  parseFreeAnswer,
} from './freeText';
import { buildFreeInstruction, buildReaskText, type ReaskReason } from './freePrompt';
import { calibrateWithFileName, filterUnstatedWords, repairLazyName, sceneWordFromFileName } from './repair';
import {
  buildStructuredPrompt,
  cleanWho,
  mentionsOtherLandmark,
  nameFromStructured,
  parseStructuredAnswer,
  STRUCTURED_SCHEMA,
  type StructuredTime,
} from './structured';
import { DEFAULT_STYLE_TEXT, loadLearnedCorrections } from './style';
import { cutUnits, lastPathSegment, removeAll } from './text';
import { readableName } from '../common/paths';
import type { NamingResult } from './types';

export const MSG_UNREADABLE = '无法读取该文件内容';
export const MSG_NO_NAME = '本地 AI 没有给出名字（可能是显存不足或文件内容太少），可在设置里换更小的模型';
export const MSG_LAZY_NAME = '本地 AI 只交了一个偷懒的词（如「单人」），没写出画面内容，点【重新生成】重试';

/** Document text sent with the instruction is cut to this many units. */
export const DOCUMENT_TEXT_LIMIT = 6000;
/** Longest first name accepted without a re-ask. */
export const REASK_LENGTH_LIMIT = 18;
export const MAX_REASKS = 2;

const RECORDING_WORDS = ['视频录制', '录视频', '录制视频', '录制'];
const VIDEO_TOPIC = /视频|分享|口播|讲解|教程|开箱|做菜|测评|探店|vlog|直播|演示|介绍/iu;

export function isVideoPath(path: string): boolean {
  return VIDEO_PATTERN.test(path);
}

interface Job {
  path: string;
  fileName: string;
  isVideo: boolean;
  preview: ContentPreview;
  settings: AiSettings;
  styleText: string;
  background: string;
  person: string;
  usedNames: readonly string[];
  timeWord: string;
  placeWord: string;
}

/** Names a file; fails with an error whose message is meant for the user. */
export async function analyzeFile(
  path: string,
  settings: AiSettings,
  styleText: string = DEFAULT_STYLE_TEXT,
  background = '',
  person = '',
  usedNames: readonly string[] = [],
  timeWord = '',
  placeWord = '',
): Promise<NamingResult> {
  const isVideo = isVideoPath(path);
  const preview = isVideo ? await extractVideoStrip(path) : await extractContent(path);
  if (!preview.text && !preview.dataUrl) throw new Error(MSG_UNREADABLE);
  const job: Job = {
    path,
    // The model reads the name as the user does (a GBK name decoded).
    fileName: readableName(lastPathSegment(path)),
    isVideo,
    preview,
    settings,
    styleText: styleText ?? DEFAULT_STYLE_TEXT,
    background: background ?? '',
    person: person ?? '',
    usedNames: usedNames ?? [],
    timeWord: timeWord ?? '',
    placeWord: placeWord ?? '',
  };
  if (!isVideo && settings.provider === 'builtin' && preview.dataUrl) {
    const named = await structuredRoad(job, preview.dataUrl);
    if (named) return named;
  }
  return freeTextRoad(job);
}

/** The structured request; undefined whenever it gives no usable name (its errors included). */
async function structuredRoad(job: Job, image: string): Promise<NamingResult | undefined> {
  const prompt = buildStructuredPrompt(job.fileName, job.background, job.person, loadLearnedCorrections(), job.timeWord, job.placeWord);
  let raw: string;
  try {
    raw = await engineChatRaw(
      [
        { type: 'text', text: prompt },
        { type: 'image_url', image_url: { url: image } },
      ],
      STRUCTURED_SCHEMA,
    );
  } catch {
    return undefined;
  }
  const answer = parseStructuredAnswer(raw);
  if (!answer) return undefined;
  if (job.timeWord) answer.time = job.timeWord as StructuredTime;
  if (job.person.trim() && answer.who) answer.who = cleanWho(answer.who);
  if (answer.count === '无人' && !answer.scene && !answer.thing) {
    const scene = cutUnits(sceneWordFromFileName(job.fileName), 10);
    if (scene) answer.scene = scene;
  }
  let name = calibrateWithFileName(cleanName(nameFromStructured(answer, job.usedNames)), job.fileName);
  const place = job.placeWord;
  if (place && name && !name.includes(place) && place.length + name.length <= 14 && !mentionsOtherLandmark(name, place)) {
    name = place + name;
  }
  name = filterUnstatedWords(name, [job.styleText, job.background, job.person, place].join(' '), true);
  if (!name || isLazyName(name)) return undefined;
  return { name, summary: collapseRepeats(answer.summary) };
}

/** Which re-ask, if any, the current name calls for. */
export function reaskReason(name: string, oldStem: string, usedNames: readonly string[]): ReaskReason | undefined {
  if (isLazyName(name)) return 'lazy';
  if (isCopyOfOldName(name, oldStem)) return 'copy';
  if (usedNames.length > 0 && usedNames.includes(name)) return 'duplicate';
  if (name.length > REASK_LENGTH_LIMIT) return 'tooLong';
  return undefined;
}

/** The recording words of a video name replaced by what the video is about. */
export function fixVideoName(name: string): string {
  if (!RECORDING_WORDS.some((w) => name.includes(w))) return name;
  let t = name;
  for (const word of RECORDING_WORDS) t = removeAll(t, word);
  t = t.replace(/^的/u, '').replace(/的$/u, '').trim();
  if (t.length < 2) t = '口播视频';
  else if (!VIDEO_TOPIC.test(t)) t += '视频';
  return cutUnits(cleanName(t), 14) || name;
}

async function freeTextRoad(job: Job): Promise<NamingResult> {
  const parts: ChatPart[] = [
    {
      type: 'text',
      text: buildFreeInstruction({
        fileName: job.fileName,
        isVideo: job.isVideo,
        styleText: job.styleText,
        background: job.background,
        person: job.person,
      }),
    },
  ];
  if (job.preview.text) parts.push({ type: 'text', text: '文件文本内容：\n' + cutUnits(job.preview.text, DOCUMENT_TEXT_LIMIT) });
  if (job.preview.dataUrl) parts.push({ type: 'image_url', image_url: { url: job.preview.dataUrl } });
  const model = typeof job.settings.model === 'string' && job.settings.model ? job.settings.model : DEFAULT_OLLAMA_MODEL;

  let { name, summary } = parseFreeAnswer(await chatWithProvider(job.settings, model, parts));
  if (!name) throw new Error(MSG_NO_NAME);

  const stem = oldNameStem(job.fileName);
  for (let k = 0; k < MAX_REASKS; k++) {
    const reason = reaskReason(name, stem, job.usedNames);
    if (!reason) break;
    const ask: ChatPart = { type: 'text', text: buildReaskText(reason, name, summary) };
    const again = parseFreeAnswer(await chatWithProvider(job.settings, model, [...parts, ask]));
    if (again.name) {
      name = again.name;
      summary = again.summary;
    }
  }

  name = collapseRepeats(name);
  summary = collapseRepeats(summary);
  name = repairLazyName(name, summary, job.fileName);
  name = alignTimeWord(name, summary);
  if (job.isVideo) name = fixVideoName(name);

  const userText = [job.styleText, job.background, job.person].join(' ');
  name = filterUnstatedWords(name, userText, true);
  summary = filterUnstatedWords(summary, userText, false);
  name = cleanName(name);
  if (!name || isLazyName(name)) throw new Error(MSG_LAZY_NAME);
  return { name, summary };
}
