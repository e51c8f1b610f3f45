// One file turned into a subject name and a summary: a structured request for
// photos on the built-in engine, else (or when that yields nothing usable) the
// free-text instruction with up to two corrective re-asks and the cleanup chain.
import { engineChatRaw, type EngineOverflowError } from '../ai/engine';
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
export const MSG_DOCUMENT_TOO_LONG = '这份文档太长了，AI 引擎读不下。可以删掉一些内容，或拆成几份后再试';
export const MSG_DOCUMENT_TIMEOUT = '这份文档算得太久（超过 3 分钟），点【重新生成】再试一次，或换 Pro 电脑试试';

/** Document text sent with the instruction is cut to this many units. */
export const DOCUMENT_TEXT_LIMIT = 6000;
/** Longest first name accepted without a re-ask. */
export const REASK_LENGTH_LIMIT = 18;
export const MAX_REASKS = 2;
/** Re-sends of one request with a shorter excerpt when the engine's context cannot hold it. */
export const FIT_ATTEMPTS = 3;
/** Tokens kept free besides the answer's, for the error of the estimate. */
const FIT_MARGIN_TOKENS = 64;
/**
 * What a unit of the text cut off costs is only estimated (a subtitle's
 * digits cost more than its words): cut a quarter more than the estimate says.
 */
const FIT_SLACK = 1.25;
/** Tokens of a re-ask's words, kept free when the first request is cut so that re-asks fit as they are. */
const REASK_ROOM_TOKENS = 160;
/** Less of a document than this tells the model nothing worth a name. */
const FIT_MIN_UNITS = 200;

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

function engineOverflow(err: unknown): EngineOverflowError | undefined {
  return err instanceof Error && err.name === 'EngineOverflowError' ? (err as EngineOverflowError) : undefined;
}

/** How much of the document one request sends; it only gets shorter. */
interface Excerpt {
  text: string;
  units: number;
}

function textUnits(parts: readonly ChatPart[]): number {
  return parts.reduce((n, p) => n + (p.type === 'text' ? p.text.length : 0), 0);
}

/**
 * The excerpt's length for the next try after the engine said the request
 * took `promptTokens` of its `contextTokens`, leaving room for the answer
 * (and `reserve` tokens more).
 * How many tokens a unit of the excerpt costs is read from the previous
 * try when there was one (the units cut and the tokens that went with
 * them), else taken as the request's average. Undefined when no useful
 * excerpt fits.
 */
export function fittedUnits(
  units: number,
  overflow: { promptTokens?: number; contextTokens?: number; answerTokens: number },
  requestUnits: number,
  previous?: { units: number; promptTokens: number },
  reserve = 0,
): number | undefined {
  const { promptTokens, contextTokens, answerTokens } = overflow;
  let next: number;
  if (!promptTokens || !contextTokens) {
    next = Math.floor(units / 2);
  } else {
    const budget = contextTokens - answerTokens - FIT_MARGIN_TOKENS - reserve;
    const excess = Math.max(1, Math.ceil((promptTokens - budget) * FIT_SLACK));
    let perUnit = promptTokens / Math.max(1, requestUnits);
    if (previous && previous.units > units && previous.promptTokens > promptTokens) {
      perUnit = (previous.promptTokens - promptTokens) / (previous.units - units);
    }
    perUnit = Math.min(4, Math.max(0.05, perUnit));
    next = units - Math.ceil(excess / perUnit);
  }
  return next >= FIT_MIN_UNITS && next < units ? next : undefined;
}

async function freeTextRoad(job: Job): Promise<NamingResult> {
  const instruction: ChatPart = {
    type: 'text',
    text: buildFreeInstruction({
      fileName: job.fileName,
      isVideo: job.isVideo,
      styleText: job.styleText,
      background: job.background,
      person: job.person,
    }),
  };
  const excerpt: Excerpt | undefined = job.preview.text
    ? { text: job.preview.text, units: Math.min(job.preview.text.length, DOCUMENT_TEXT_LIMIT) }
    : undefined;
  const partsNow = (): ChatPart[] => {
    const parts: ChatPart[] = [instruction];
    if (excerpt) parts.push({ type: 'text', text: '文件文本内容：\n' + cutUnits(excerpt.text, excerpt.units) });
    if (job.preview.dataUrl) parts.push({ type: 'image_url', image_url: { url: job.preview.dataUrl } });
    return parts;
  };
  const model = typeof job.settings.model === 'string' && job.settings.model ? job.settings.model : DEFAULT_OLLAMA_MODEL;
  const isDocument = !!excerpt && !job.preview.dataUrl;

  // One request; a document the engine cannot hold is sent again with less
  // of its text (which later requests of this file keep).
  const ask = async (extra: ChatPart[]): Promise<string> => {
    let previous: { units: number; promptTokens: number } | undefined;
    for (let fit = 0; ; fit++) {
      const parts = [...partsNow(), ...extra];
      try {
        return await chatWithProvider(job.settings, model, parts);
      } catch (err) {
        const overflow = engineOverflow(err);
        if (!overflow || !excerpt || fit >= FIT_ATTEMPTS) throw err;
        const reserve = extra.length ? 0 : REASK_ROOM_TOKENS;
        const units = fittedUnits(excerpt.units, overflow, textUnits(parts), previous, reserve);
        if (units === undefined) throw err;
        if (overflow.promptTokens) previous = { units: excerpt.units, promptTokens: overflow.promptTokens };
        excerpt.units = units;
      }
    }
  };
  // A document's failures speak of the document, not of a picture.
  const inWords = (err: unknown): unknown => {
    if (!isDocument || !(err instanceof Error)) return err;
    if (err.name === 'EngineOverflowError') return new Error(MSG_DOCUMENT_TOO_LONG);
    if (err.name === 'EngineTimeoutError') return new Error(MSG_DOCUMENT_TIMEOUT);
    return err;
  };

  let first: string;
  try {
    first = await ask([]);
  } catch (err) {
    throw inWords(err);
  }
  let { name, summary } = parseFreeAnswer(first);
  if (!name) throw new Error(MSG_NO_NAME);

  const stem = oldNameStem(job.fileName);
  for (let k = 0; k < MAX_REASKS; k++) {
    const reason = reaskReason(name, stem, job.usedNames);
    if (!reason) break;
    const reask: ChatPart = { type: 'text', text: buildReaskText(reason, name, summary) };
    let again: NamingResult;
    try {
      again = parseFreeAnswer(await ask([reask]));
    } catch (err) {
      // A re-ask the engine cannot hold costs nothing of the answer in hand.
      if (engineOverflow(err)) break;
      throw inWords(err);
    }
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
