// Converts each scan folder of an archive with norvane, one task a folder,
// and declares the folder's report (norvane --report) as the task's output,
// so that a failed folder fails its task and -resume runs it again.
//
//   nextflow run main.nf --archive /data/scans --reports /data/reports
//
// Each report is JSON Lines (docs/report.md): a "run" line, a "scan" line a
// scan file, a "folder" line and a "summary" line; skip a last line that is
// cut (a run killed as it wrote it).
nextflow.enable.dsl = 2

params.archive = 'scans'
params.reports = 'reports'
params.program = 'norvane'

process convert {
    publishDir params.reports, mode: 'copy'
    tag "${folder}"

    input:
    tuple val(name), path(folder, stageAs: 'scans')

    output:
    path "${name}.jsonl"

    // The outputs are written into the archive's own folder (the path is
    // followed out of the task's work folder), with -u for what is up to date.
    script:
    """
    ${params.program} -u -j 1 --report=${name}.jsonl "\$(readlink -f scans)"
    """
}

workflow {
    // Every folder below the archive that holds scaninfo.dat, named by its
    // path below the archive ("/" as "__").
    folders = Channel.fromPath("${params.archive}/**/scaninfo.dat")
        .map { info -> info.parent }
        .map { folder ->
            tuple(file(params.archive).relativize(folder).toString().replace('/', '__') ?: 'top',
                  folder)
        }
    convert(folders)
}
